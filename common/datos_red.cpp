/*
 * Finds the IPv4 address to announce for this computer. Interface addresses from getifaddrs are
 * filtered by ElegirIPv4, and the host name is resolved through getaddrinfo only when no interface
 * qualifies. ResolverIP uses the same lookup for other hosts.
 */
#include "common/datos_red.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::string PrimeraIPv4(const std::string& host) {
  // An empty host gives empty text without a lookup; only the first IPv4 result is used, and the
  // list is freed before returning.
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

std::string ElegirIPv4(const std::vector<TDireccionInterfaz>& direcciones) {
  for (const TDireccionInterfaz& d : direcciones)
    if (d.activa && !d.bucle && d.IP.rfind("127.", 0) != 0 && !d.IP.empty()) return d.IP;
  return "";
}

std::vector<TDireccionInterfaz> DireccionesInterfaces() {
  std::vector<TDireccionInterfaz> r;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return r;
  for (const ifaddrs* i = lista; i; i = i->ifa_next) {
    // Entries without an address or with a non-IPv4 family are skipped; a getifaddrs failure gives
    // an empty list.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b, sizeof b);
    r.push_back({i->ifa_name ? i->ifa_name : "", b, (i->ifa_flags & IFF_UP) != 0,
                 (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(lista);
  return r;
}

TDatosRed LeerDatosRed() {
  TDatosRed r;
  char nombre[256] = "";
  // One byte is held back, so the zeroed buffer still ends in a terminator if the name is cut.
  if (gethostname(nombre, sizeof nombre - 1) == 0) r.nombre = nombre;
  r.IP = ElegirIPv4(DireccionesInterfaces());
  if (r.IP.empty()) r.IP = PrimeraIPv4(r.nombre);
  return r;
}

std::string ResolverIP(const std::string& host) {
  const std::string ip = PrimeraIPv4(host);
  return ip.empty() ? "0.0.0.0" : ip;
}
