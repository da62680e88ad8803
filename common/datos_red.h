#pragma once
#include <string>
#include <vector>

// Host name and first IPv4 address of a computer.
struct TDatosRed {
  std::string IP;
  std::string nombre;
};

// One IPv4 address of a network interface, as getifaddrs lists it.
struct TDireccionInterfaz {
  std::string interfaz;  // "eth0"
  std::string IP;        // dotted IPv4
  bool activa = false;   // IFF_UP
  bool bucle = false;    // IFF_LOOPBACK
};

// The address monitors should be told: the first IPv4 address of an
// interface that is up and is not loopback (nor a 127.x address on another
// interface); empty when there is none.
std::string ElegirIPv4(const std::vector<TDireccionInterfaz>& direcciones);

// The IPv4 addresses of this computer's interfaces, in getifaddrs order.
std::vector<TDireccionInterfaz> DireccionesInterfaces();

// This computer's host name and its address: ElegirIPv4 over its interfaces,
// and only when no interface qualifies the first IPv4 address the host name
// resolves to (Debian maps the name to 127.0.1.1 in /etc/hosts, an address no
// monitor can reach). IP stays empty when neither gives one.
TDatosRed LeerDatosRed();

// First IPv4 address of a host in dotted text, or "0.0.0.0" when it cannot be
// resolved.
std::string ResolverIP(const std::string& host);
