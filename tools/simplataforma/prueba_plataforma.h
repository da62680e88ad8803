#pragma once
// Test kit of everything that talks to the web platform: a DNS server
// (dnsmasq) for made-up names and the platform simulator with a fresh test
// CA. Both bind addresses of the loopback network and port 53 or 443, so the
// tests that use them run inside scripts/netns-run (label netns).
//
// SIMPLATAFORMA and GENERAR_CERTIFICADOS name the simulator and the
// certificate script (see tools/simplataforma/CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/datos_red.h"
#include "common/prueba_espera.h"
#include "common/prueba_proceso.h"

// dnsmasq on 127.0.0.1:53 answering the names it is given (a name covers its
// subdomains; the longest match wins) and nothing else.
class TDnsPrueba {
 public:
  // Pairs of name and IPv4 address.
  explicit TDnsPrueba(const std::vector<std::pair<std::string, std::string>>& direcciones) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
                                     "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--pid-file=", "--user=root", "--port=53"};
    for (const auto& [nombre, ip] : direcciones) args.push_back("--address=/" + nombre + "/" + ip);
    proceso_.Lanzar(args);
    // Ready when the first name resolves.
    if (!direcciones.empty() &&
        !EsperarHasta([&] { return ResolverIP("x." + direcciones[0].first) != "0.0.0.0"; }, std::chrono::seconds(5)))
      throw std::runtime_error("dnsmasq does not answer");
  }

 private:
  TProcesoPrueba proceso_;
};

// The platform simulator playing some instances, each on its own loopback
// address, port 443, with a certificate of a fresh test CA.
class TSimPlataforma {
 public:
  struct TInstancia {
    std::string nombre, direccion, host_servicio, host_espacio;
  };
  // hosts_certificado: the names the certificate is made for (empty: every
  // service host), so a test can hand out a certificate for another host.
  TSimPlataforma(std::string carpeta, std::vector<TInstancia> instancias,
                 std::vector<std::string> hosts_certificado = {}, std::string registro = "")
      : carpeta_(std::move(carpeta)), instancias_(std::move(instancias)) {
    std::filesystem::create_directories(carpeta_);
    if (hosts_certificado.empty())
      for (const auto& i : instancias_) hosts_certificado.push_back(i.host_servicio);
    std::string orden = std::string(GENERAR_CERTIFICADOS) + " " + carpeta_;
    for (const auto& h : hosts_certificado) orden += " " + h;
    if (std::system(orden.c_str()) != 0) throw std::runtime_error("cannot make certificates: " + orden);
    ca_ = carpeta_ + "/ca.pem";
    control_ = carpeta_ + "/control.sock";
    std::vector<std::string> args = {"/usr/bin/python3", SIMPLATAFORMA, "--cert", carpeta_ + "/servidor.pem",
                                     "--clave", carpeta_ + "/servidor.key", "--control", control_};
    std::set<std::string> direcciones;
    for (const auto& i : instancias_) {
      args.push_back("--instancia");
      args.push_back(i.nombre + "=" + i.host_servicio + "," + i.host_espacio);
      if (direcciones.insert(i.direccion).second) {
        args.push_back("--escuchar");
        args.push_back(i.direccion + ":443");
      }
    }
    if (!registro.empty()) {
      args.push_back("--registro");
      args.push_back(registro);
    }
    int salida = -1;
    proceso_.Lanzar(args, &salida);
    FILE* f = fdopen(salida, "r");
    char linea[512];
    bool listo = false;
    while (!listo && fgets(linea, sizeof linea, f)) listo = std::string(linea).rfind("listo", 0) == 0;
    fclose(f);
    if (!listo) throw std::runtime_error("the platform simulator did not start");
  }

  const std::string& ca() const { return ca_; }
  const std::vector<TInstancia>& instancias() const { return instancias_; }

  // One control command; the answer's text (first line "OK" on success).
  std::string Orden(const std::string& orden) const {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control_.c_str());
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) ::close(s);
      throw std::runtime_error("simulator control socket: " + control_);
    }
    const std::string linea = orden + "\n";
    if (write(s, linea.data(), linea.size()) != static_cast<ssize_t>(linea.size())) {
      ::close(s);
      throw std::runtime_error("simulator control socket: write");
    }
    shutdown(s, SHUT_WR);
    std::string r;
    char b[65536];
    ssize_t n;
    while ((n = read(s, b, sizeof b)) > 0) r.append(b, static_cast<size_t>(n));
    ::close(s);
    if (r.rfind("OK", 0) != 0) throw std::runtime_error("simulator refused " + orden + ": " + r);
    return r;
  }
  // The platform's distance: each request held `ms` before its answer, each
  // new connection `ms_conexion` before its TLS handshake.
  void FijarRetardo(int ms, int ms_conexion) const {
    Orden("retardo " + std::to_string(ms) + " " + std::to_string(ms_conexion));
  }
  // TCP connections accepted since the start (or the last "olvidar").
  int Conexiones() const { return std::stoi(Orden("conexiones").substr(3)); }
  // Accepted readings, one JSON object each.
  std::vector<std::string> Lecturas() const { return Lineas("lecturas"); }
  std::vector<std::string> Rechazos() const { return Lineas("rechazos"); }

  // The [plataforma] and instance sections of a despliegue.ini.
  std::string Despliegue(const std::string& dominio, int espera_s = 30) const {
    std::string d = "[plataforma]\ndominio=" + dominio + "\nca=" + ca() + "\nespera=" + std::to_string(espera_s) + "\n";
    for (const auto& i : instancias_)
      d += "[" + i.nombre + "]\ndireccion=" + i.direccion + "\nhost_servicio=" + i.host_servicio +
           "\nhost_espacio=" + i.host_espacio + "\n";
    return d;
  }
  int Terminar() { return proceso_.Terminar(); }
  // Back to how it started, for the next case: no readings kept, every
  // request accepted at once, the service description as published.
  void Restablecer() {
    Orden("olvidar");
    Orden("modo aceptar");
    Orden("wsdl normal");
    FijarRetardo(0, 0);
  }

 private:
  std::vector<std::string> Lineas(const std::string& orden) const {
    std::vector<std::string> r;
    std::istringstream s(Orden(orden));
    std::string l;
    std::getline(s, l);  // "OK"
    while (std::getline(s, l))
      if (!l.empty()) r.push_back(l);
    return r;
  }

  std::string carpeta_;
  std::vector<TInstancia> instancias_;
  std::string control_;
  std::string ca_;
  TProcesoPrueba proceso_;
};

// The platform's side of a test binary: dnsmasq answering `nombres` and the
// platform simulator playing `instancias`, in carpeta (emptied first). A
// suite starts it once (SetUpTestSuite): starting them costs more than all
// the exchanges of its cases.
struct TEntornoPlataforma {
  TEntornoPlataforma(const std::string& carpeta, const std::vector<std::pair<std::string, std::string>>& nombres,
                     std::vector<TSimPlataforma::TInstancia> instancias)
      : dir((std::filesystem::remove_all(carpeta), carpeta)),
        dns(std::make_unique<TDnsPrueba>(nombres)),
        sim(std::make_unique<TSimPlataforma>(dir + "/sim", std::move(instancias))) {}

  std::string dir;
  std::unique_ptr<TDnsPrueba> dns;
  std::unique_ptr<TSimPlataforma> sim;
};
