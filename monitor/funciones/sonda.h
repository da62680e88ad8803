#pragma once
// Reachability of the server and of the service on it.
#include <QString>

#include <chrono>

// Why ServicioResponde said no.
enum TMotivoSonda : int {
  kSondaSinMotivo = 0,        // the service did not answer "ACK" in time
  kSondaServidorMudo = 1,     // the server did not answer the ping
  kSondaErrorSocket = 2,      // the probe itself failed
};

// One ICMP echo request, up to `espera` for the reply. Uses an unprivileged
// ICMP datagram socket where the system allows it, else a raw socket. Any
// error (unknown host, no rights) gives false.
bool HacerPing(const QString& host, std::chrono::milliseconds espera = std::chrono::milliseconds(2000));

// Pings the server (except for "localhost" written in lower case), then sends
// "ACK?" to its port 6337 from a socket of its own and waits up to 2000 ms for
// exactly "ACK". Pending window messages run once while it waits.
bool ServicioResponde(const QString& servidor, int& motivo);

// First IPv4 address of a host name or dotted address, or nothing.
bool ResolverIPv4(const QString& host, struct in_addr& direccion);
