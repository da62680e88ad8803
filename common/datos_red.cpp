#include "common/datos_red.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::string PrimeraIPv4(const std::string& host) {
  if (host.empty()) return "";
  addrinfo pista{};
  pista.ai_family = AF_INET;
  pista.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &pista, &res) != 0 || res == nullptr) return "";
  char b[INET_ADDRSTRLEN] = "";
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  inet_ntop(AF_INET, &sin->sin_addr, b, sizeof b);
  freeaddrinfo(res);
  return b;
}
}  // namespace

TDatosRed LeerDatosRed() {
  TDatosRed r;
  char nombre[256] = "";
  if (gethostname(nombre, sizeof nombre - 1) != 0) return r;
  r.nombre = nombre;
  r.IP = PrimeraIPv4(r.nombre);
  return r;
}

std::string ResolverIP(const std::string& host) {
  const std::string ip = PrimeraIPv4(host);
  return ip.empty() ? "0.0.0.0" : ip;
}
