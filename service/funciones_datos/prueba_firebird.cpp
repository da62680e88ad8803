#include "service/funciones_datos/prueba_firebird.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

TCarpetaPrueba::TCarpetaPrueba() {
  char plantilla[] = "/tmp/nimbo_bd_XXXXXX";
  ruta_ = std::string(mkdtemp(plantilla)) + "/";
  // The server runs as "firebird" and creates and opens files here too.
  if (const struct passwd* pw = getpwnam("firebird")) {
    if (chown(ruta_.c_str(), pw->pw_uid, pw->pw_gid) != 0) chmod(ruta_.c_str(), 0777);
  }
}

TCarpetaPrueba::~TCarpetaPrueba() {
  std::error_code ec;
  std::filesystem::remove_all(ruta_, ec);
}

std::string PasswordPruebas() {
  std::ifstream f(NIMBO_DESPLIEGUE_PRUEBAS);
  std::string linea;
  bool seccion = false;
  while (std::getline(f, linea)) {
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

bool ServidorEscuchando() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3050);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

namespace {
bool Esperar(bool escuchando) {
  return EsperarHasta([&] { return ServidorEscuchando() == escuchando; }, std::chrono::seconds(10),
                      std::chrono::milliseconds(100));
}
}  // namespace

bool ArrancarServidor() {
  if (ServidorEscuchando()) return true;
  if (std::system("/etc/init.d/firebird3.0 start >/dev/null 2>&1") != 0) return false;
  return Esperar(true);
}

bool DetenerServidor() {
  if (std::system("/etc/init.d/firebird3.0 stop >/dev/null 2>&1") != 0) return false;
  return Esperar(false);
}

std::string ServidorNoDisponible() {
  if (!ArrancarServidor())
    return "el servidor Firebird local no está en marcha y no se pudo arrancar "
           "(/etc/init.d/firebird3.0 start; scripts/firebird)";
  TCarpetaPrueba carpeta;
  TAccesoFB a;
  a.ruta = carpeta.ruta() + "sonda.fdb";
  a.password = PasswordPruebas();
  a.modo = TModoAccesoFB::servidor;
  try {
    TConexionFB::CrearBaseDatos(a);
  } catch (const std::exception& e) {
    return std::string("el servidor Firebird local no acepta la base de pruebas (¿se ejecutó "
                       "scripts/firebird?): ") + e.what();
  }
  return "";
}
