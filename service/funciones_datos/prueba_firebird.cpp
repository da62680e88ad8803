/*
 * Test support for a per-run Firebird server. It reads the port and folder that the environment
 * names, probes the port with a TCP connect on the loopback address, starts or stops the server by
 * spawning the private script, and checks that the server takes the test password by creating a
 * throwaway database. ServidorNoDisponible chains these steps in order (environment, start, probe
 * database) and turns the first failure into a message.
 */
#include "service/funciones_datos/prueba_firebird.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/prueba_espera.h"
#include "service/funciones_datos/conexion_fb.h"

#ifndef NIMBO_DESPLIEGUE_PRUEBAS
#error "NIMBO_DESPLIEGUE_PRUEBAS must name the test deployment file"
#endif
#ifndef NIMBO_FIREBIRD_PRIVADO
#error "NIMBO_FIREBIRD_PRIVADO must name scripts/firebird-privado"
#endif

extern char** environ;

TCarpetaPrueba::TCarpetaPrueba() {
  char plantilla[] = "/tmp/nimbo_bd_XXXXXX";
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder; the trailing
  // slash lets callers append file names directly.
  ruta_ = std::string(mkdtemp(plantilla)) + "/";
}

TCarpetaPrueba::~TCarpetaPrueba() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(ruta_, ec);
}

std::string PasswordPruebas() {
  std::ifstream f(NIMBO_DESPLIEGUE_PRUEBAS);
  std::string linea;
  bool seccion = false;
  while (std::getline(f, linea)) {
    // Each line starting with '[' opens or closes the section, and only "[firebird]" turns it on,
    // so a password line in another section is skipped. For "password=abc" under [firebird],
    // substr(9) drops the nine characters of "password=" and returns "abc"; with no match the
    // result is empty.
    if (!linea.empty() && linea[0] == '[') seccion = linea.rfind("[firebird]", 0) == 0;
    if (seccion && linea.rfind("password=", 0) == 0) return linea.substr(9);
  }
  return "";
}

std::string CopiarDespliegue(const std::string& carpeta) {
  const std::string destino = carpeta + "despliegue.ini";
  std::filesystem::copy_file(NIMBO_DESPLIEGUE_PRUEBAS, destino,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(destino.c_str(), 0600);
  return destino;
}

int PuertoPruebas() {
  const char* p = std::getenv("NIMBO_FB_PUERTO");
  if (p == nullptr) return 0;
  char* fin = nullptr;
  const long n = std::strtol(p, &fin, 10);
  // Accepts only a whole decimal number in 1..65535: "3050" gives 3050, while "", "3050x" and
  // "70000" each give 0.
  return *p != '\0' && *fin == '\0' && n > 0 && n < 65536 ? static_cast<int>(n) : 0;
}

std::string ServidorPruebas() { return "localhost/" + std::to_string(PuertoPruebas()); }

bool ServidorEscuchando() {
  if (PuertoPruebas() == 0) return false;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(PuertoPruebas()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

namespace {
// Polls every 100 ms, for at most 10 s, until the listening state equals the one asked for.
bool Esperar(bool escuchando) {
  return EsperarHasta([&] { return ServidorEscuchando() == escuchando; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(100));
}

// scripts/firebird-privado <orden> on the tests' server; true when it
// succeeded. Spawned without a shell: the folder is only an argument.
bool Mandar(const char* orden) {
  const char* carpeta = std::getenv("NIMBO_FB_CARPETA");
  if (carpeta == nullptr || *carpeta == '\0' || PuertoPruebas() == 0) return false;
  std::string guion = NIMBO_FIREBIRD_PRIVADO, o = orden, c = carpeta;
  char* args[] = {guion.data(), o.data(), c.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn treats args[0] as a path with no PATH search, and passes this process's
  // environment so the script sees the NIMBO_FB variables.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return false;
  int st = 0;
  // Retried when a signal interrupts the wait; a child ended by a signal, or any nonzero exit,
  // counts as failure.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
}  // namespace

bool ArrancarServidor() {
  // Already listening: nothing is spawned.
  if (ServidorEscuchando()) return true;
  return Mandar("arrancar") && Esperar(true);
}

bool DetenerServidor() { return Mandar("parar") && Esperar(false); }

std::string ServidorNoDisponible() {
  if (PuertoPruebas() == 0 || std::getenv("NIMBO_FB_CARPETA") == nullptr)
    return "sin servidor Firebird de pruebas (NIMBO_FB_PUERTO, NIMBO_FB_CARPETA): ejecute las pruebas "
           "con scripts/firebird-pruebas, que arranca uno propio (véase HACKING.md)";
  if (!ArrancarServidor())
    return "el servidor Firebird de las pruebas no escucha en 127.0.0.1:" + std::to_string(PuertoPruebas()) +
           " y no se pudo arrancar (" + std::getenv("NIMBO_FB_CARPETA") + "/firebird.out)";
  // The probe database goes in a scratch folder that is removed when this function returns, on
  // either path.
  TCarpetaPrueba carpeta;
  TAccesoFB a;
  a.ruta = carpeta.ruta() + "sonda.fdb";
  a.password = PasswordPruebas();
  a.modo = TModoAccesoFB::servidor;
  a.puerto = PuertoPruebas();
  try {
    // Any exception from the creation, such as a rejected password, becomes the returned message.
    TConexionFB::CrearBaseDatos(a);
  } catch (const std::exception& e) {
    return std::string("el servidor Firebird de las pruebas no acepta la base de pruebas: ") + e.what();
  }
  return "";
}
