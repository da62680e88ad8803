#pragma once
#include <string>

// Host name and first IPv4 address of a computer.
struct TDatosRed {
  std::string IP;
  std::string nombre;
};

// This computer's host name and the first IPv4 address that name resolves
// to through the system resolver; IP stays empty when it does not resolve.
TDatosRed LeerDatosRed();

// First IPv4 address of a host in dotted text, or "0.0.0.0" when it cannot be
// resolved.
std::string ResolverIP(const std::string& host);
