/*
 * Starts a Python SMTP server as a child process and reads back what it stored. The constructor
 * empties the mailbox folder, makes the certificates on first use, launches the script, and blocks
 * until it prints "listo <port>". The destructor sends SIGTERM and reaps the child. Recibidos
 * reads the numbered .eml/.txt pairs from 0001 up to the first gap, and Esperar polls it until
 * enough messages have arrived. TCorreoRecibido keeps each message's key=value fields and its raw
 * data.
 */
#pragma once
// Test kit of the alert e-mail: a real SMTP server with implicit TLS and AUTH
// (tools/smtp_prueba.py under Debian's /usr/bin/python3) on 127.0.0.1, with
// certificates made by openssl for this run, and what it received read back.
// Only for tests inside the test network namespace (label netns).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"

#ifndef SMTP_PRUEBA
#error "SMTP_PRUEBA must name tools/smtp_prueba.py"
#endif

// One message as the server's e-mail parser read it (see the script's header
// for the keys), and its data byte for byte.
struct TCorreoRecibido {
  // A multimap, because the same key can come more than once; emplace keeps repeated keys in the
  // order the file lists them.
  std::multimap<std::string, std::string> campos;
  std::string crudo;

  // Gives a "<falta clave>" placeholder when the key is absent, so a failed expectation shows
  // which key was missing rather than an empty string.
  std::string Valor(const std::string& clave) const {
    const auto it = campos.find(clave);
    return it == campos.end() ? std::string("<falta " + clave + ">") : it->second;
  }
  // Every value of a repeated key, in file order; empty when the key is absent.
  std::vector<std::string> Valores(const std::string& clave) const {
    std::vector<std::string> r;
    for (auto [a, b] = campos.equal_range(clave); a != b; ++a) r.push_back(a->second);
    return r;
  }
  bool Tiene(const std::string& clave) const { return campos.count(clave) > 0; }
};

class TServidorSMTPPrueba {
 public:
  static constexpr const char* kUsuario = "alertas@orbanza.test";
  // Characters that an INI value, a URL or a shell would get wrong.
  static constexpr const char* kPassword = "Cl4ve;%Secreta#1";

  struct TOpciones {
    std::vector<std::string> rechazar;  // answered 550 at RCPT
    std::vector<std::string> lento;     // the data of their messages is never answered
    bool certificado_ajeno = false;     // a self-signed certificate, not the test CA's
  };

  // Fails with std::runtime_error when openssl or the script fails. Returns only once the server
  // has printed its port.
  TServidorSMTPPrueba(std::filesystem::path carpeta, TOpciones o) : dir_(std::move(carpeta)) {
    std::filesystem::create_directories(dir_);
    buzon_ = dir_ / "buzon";
    // Without this, mail from an earlier server in the same folder would be counted by Recibidos
    // and Esperar.
    std::filesystem::remove_all(buzon_);
    CrearCertificados();
    const std::string cert = (dir_ / (o.certificado_ajeno ? "ajeno.pem" : "servidor.pem")).string();
    const std::string clave = (dir_ / (o.certificado_ajeno ? "ajeno.key" : "servidor.key")).string();
    std::vector<std::string> args = {"/usr/bin/python3", SMTP_PRUEBA,     "--cert",
                                     cert,               "--clave",       clave,
                                     "--usuario",        kUsuario,        "--password",
                                     kPassword,          "--carpeta",     buzon_.string()};
    // Each address becomes its own option pair, e.g. two rejected addresses add "--rechazar a
    // --rechazar b".
    for (const auto& r : o.rechazar) args.insert(args.end(), {"--rechazar", r});
    for (const auto& l : o.lento) args.insert(args.end(), {"--lento", l});
    Lanzar(args);
  }
  TServidorSMTPPrueba(const TServidorSMTPPrueba&) = delete;
  TServidorSMTPPrueba& operator=(const TServidorSMTPPrueba&) = delete;
  ~TServidorSMTPPrueba() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  int puerto() const { return puerto_; }
  // The CA that signed the server's certificate (not the self-signed one).
  std::string ca() const { return (dir_ / "ca.pem").string(); }

  // Stops at the first missing number, so a mailbox holding 0001, 0002 and 0004 yields two
  // messages.
  std::vector<TCorreoRecibido> Recibidos() const {
    std::vector<TCorreoRecibido> r;
    for (int n = 1;; ++n) {
      char base[16];
      // %04d pads to four digits: 1 gives "0001", and larger numbers still fit the 16-byte buffer.
      std::snprintf(base, sizeof base, "%04d", n);
      const auto eml = buzon_ / (std::string(base) + ".eml");
      if (!std::filesystem::exists(eml)) break;
      TCorreoRecibido c;
      c.crudo = LeerTodo(eml);
      std::istringstream txt(LeerTodo(buzon_ / (std::string(base) + ".txt")));
      std::string l;
      while (std::getline(txt, l)) {
        const size_t igual = l.find('=');
        // Splits at the first '=', so a value may itself contain '='. Lines without '=' are
        // skipped.
        if (igual != std::string::npos) c.campos.emplace(l.substr(0, igual), Desescapar(l.substr(igual + 1)));
      }
      r.push_back(std::move(c));
    }
    return r;
  }

  // The messages once at least n are there, or what is there after plazo.
  std::vector<TCorreoRecibido> Esperar(size_t n, std::chrono::seconds plazo) const {
    std::vector<TCorreoRecibido> r;
    // r is assigned inside the predicate, so after a timeout it still holds the last read rather
    // than nothing.
    EsperarHasta([&] { return (r = Recibidos()).size() >= n; }, plazo);
    return r;
  }

  int AuthFallidos() const {
    const auto f = buzon_ / "auth_fallidos.txt";
    // Zero both when the file was never written and when its content does not parse as a number.
    return std::filesystem::exists(f) ? std::atoi(LeerTodo(f).c_str()) : 0;
  }

 private:
  // Turns "\r" and "\n" escapes back into CR and LF and any other escaped character into itself.
  // For example "a\nb" becomes a, LF, b. A lone backslash at the end is kept.
  static std::string Desescapar(const std::string& v) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        r += v[i];
        continue;
      }
      const char c = v[++i];
      r += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    }
    return r;
  }
  void Openssl(const std::string& args) const {
    // Runs through the shell inside dir_ so the relative file names land there. All openssl output
    // is appended to openssl.log, and a non-zero status throws with the arguments.
    const std::string c = "cd '" + dir_.string() + "' && openssl " + args + " >>openssl.log 2>&1";
    if (std::system(c.c_str()) != 0) throw std::runtime_error("openssl " + args);
  }
  void CrearCertificados() const {
    // ajeno.pem is written last, so its presence means all four steps finished. A folder whose set
    // was cut short is made again from the start.
    if (std::filesystem::exists(dir_ / "ajeno.pem")) return;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string nombres = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1";
    // The CA is self-signed with CA:TRUE and keyCertSign so that it can sign the server
    // certificate. -days 2 keeps every certificate valid only briefly.
    Openssl("req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=CA_de_pruebas" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    Openssl("req " + ec + " -keyout servidor.key -out servidor.csr -subj /CN=localhost " + nombres);
    // -copy_extensions copy carries the CSR's subjectAltName into the signed certificate; without
    // it the names would be lost.
    Openssl("x509 -req -in servidor.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -copy_extensions copy -out servidor.pem");
    Openssl("req -x509 " + ec + " -keyout ajeno.key -out ajeno.pem -days 2 -subj /CN=localhost " +
            nombres);
  }
  void Lanzar(const std::vector<std::string>& args) {
    int tubo[2];
    if (pipe(tubo) != 0) throw std::runtime_error("pipe");
    const std::string errores = (dir_ / "smtp_prueba.err").string();
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout goes to the pipe, where the parent waits for the ready line. stderr
      // goes to smtp_prueba.err and is quoted in the start failure.
      dup2(tubo[1], 1);
      const int e = open(errores.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      ::close(tubo[0]);
      ::close(tubo[1]);
      std::vector<char*> v;
      for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execv(v[0], v.data());
      // If execv fails the child exits with 127. The parent then reads EOF, finds no "listo " line
      // and throws.
      _exit(127);
    }
    ::close(tubo[1]);
    std::string salida;
    pollfd p{tubo[0], POLLIN, 0};
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Reads until a newline, EOF or 15 seconds. Each poll waits at most 100 ms, so the deadline is
    // checked often.
    while (salida.find('\n') == std::string::npos && std::chrono::steady_clock::now() < fin) {
      if (poll(&p, 1, 100) != 1) continue;
      char b[128];
      const ssize_t n = read(tubo[0], b, sizeof b);
      if (n <= 0) break;
      salida.append(b, static_cast<size_t>(n));
    }
    ::close(tubo[0]);
    if (salida.rfind("listo ", 0) != 0)
      throw std::runtime_error("smtp_prueba.py did not start: " + LeerTodo(errores));
    // "listo 2525\n" gives 2525: atoi starts after the six characters of "listo " and stops at the
    // newline.
    puerto_ = std::atoi(salida.c_str() + 6);
  }

  std::filesystem::path dir_, buzon_;
  pid_t pid_ = -1;
  int puerto_ = 0;
};
