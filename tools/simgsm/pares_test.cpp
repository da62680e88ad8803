// The simulator against the two AT clients our benchmark compares the
// service with: Debian's gammu-smsd and smstools' smsd, each started, given
// a call to hang up and stopped, on a modem of its own. Both give up at the
// first start-up answer they do not expect, so a missing or wrong answer in
// the model shows here as a call nobody hangs up. Both run with their shipped
// pace (about 20 s for the whole test). gammu-smsd has a race of its own: a
// RING that arrives just after one of its replies makes it send AT+CHUP with
// the +CLIP line still in its input buffer; it then takes the OK for a frame
// nobody asked for and hangs, SIGTERM included. Polling faster or ringing
// more often makes that likelier, so the network rings at its usual pace
// here, and what is checked of gammu-smsd is what it does up to the hang-up.
// Skipped when neither program is installed.
#include <gtest/gtest.h>

#include <fstream>

#include "common/prueba_espera.h"
#include "common/prueba_ficheros.h"
#include "prueba_pty.h"

using namespace simgsm;
using namespace simgsm::prueba;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Instalado(const char* programa) {
  return std::system(("command -v " + std::string(programa) + " >/dev/null 2>&1").c_str()) == 0;
}

void Escribir(const fs::path& fichero, const std::string& texto) {
  std::ofstream f(fichero);
  f << texto;
}


// One peer in its own process group, its output in a file of the folder.
class TPar {
 public:
  TPar(const fs::path& carpeta, std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int salida = open((carpeta / "salida.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(salida, 1);
      dup2(salida, 2);
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
  }
  ~TPar() {
    if (pid_ > 0 && Parar(5) < 0) {
      killpg(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Vivo() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM and the exit status, or -1 when it has not ended within `segundos`.
  int Parar(int segundos = 30) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < segundos * 10; ++i) {
      int estado = 0;
      if (waitpid(pid_, &estado, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(Pares, GammuSmsdYSmstoolsArrancanYCuelganLaLlamada) {
  const bool gammu = Instalado("gammu-smsd"), smstools = Instalado("smsd");
  if (!gammu && !smstools) GTEST_SKIP() << "ni gammu-smsd ni smstools están instalados";
  TSimuladorGsm sim(SIMGSM);
  ASSERT_TRUE(sim.Arrancar({"--modems", "2", "--intervalo-ring", "3000"}));
  const fs::path carpeta = fs::path(sim.Mapa()).parent_path();
  const std::string com3 = fs::read_symlink(sim.Enlace("COM3")).string();
  const std::string com4 = fs::read_symlink(sim.Enlace("COM4")).string();

  std::unique_ptr<TPar> par_gammu, par_smstools;
  const fs::path dg = carpeta / "gammu", ds = carpeta / "smstools";
  if (gammu) {
    for (auto d : {"inbox", "outbox", "sent", "error"}) fs::create_directories(dg / d);
    Escribir(dg / "al_llamar.sh", "#!/bin/sh\necho \"$1\" >> " + (dg / "llamadas.txt").string() + "\n");
    fs::permissions(dg / "al_llamar.sh", fs::perms::owner_all);
    Escribir(dg / "rc", "[gammu]\nport = " + com3 + "\nconnection = at\n\n[smsd]\nservice = files\nlogfile = " +
                            (dg / "smsd.log").string() + "\ninboxpath = " + (dg / "inbox/").string() +
                            "\noutboxpath = " + (dg / "outbox/").string() + "\nsentsmspath = " +
                            (dg / "sent/").string() + "\nerrorsmspath = " + (dg / "error/").string() +
                            "\nHangupCalls = 1\nRunOnIncomingCall = " + (dg / "al_llamar.sh").string() + "\n");
    par_gammu = std::make_unique<TPar>(dg, std::vector<std::string>{"gammu-smsd", "-c", (dg / "rc").string()});
  }
  if (smstools) {
    for (auto d : {"outgoing", "checked", "incoming", "failed", "sent"}) fs::create_directories(ds / d);
    std::string conf = "devices = GSM1\nlogfile = " + (ds / "smsd.log").string() + "\ninfofile = " +
                       (ds / "smsd.working").string() + "\npidfile = " + (ds / "smsd.pid").string() + "\n";
    for (auto d : {"outgoing", "checked", "incoming", "failed", "sent"})
      conf += std::string(d) + " = " + (ds / d).string() + "\n";
    conf += "\n[GSM1]\ndevice = " + com4 + "\nincoming = yes\nhangup_incoming_call = yes\n";
    Escribir(ds / "smsd.conf", conf);
    par_smstools = std::make_unique<TPar>(ds, std::vector<std::string>{"smsd", "-t", "-c" + (ds / "smsd.conf").string()});
  }

  // Start-up done: each has reached its polling of the message store.
  if (gammu) {
    EXPECT_TRUE(EsperarHasta(
        [&] { return sim.Orden("comandos COM3").find("AT+CPMS=\"SM\",\"SM\"") != std::string::npos; }, seconds(30),
        milliseconds(100)))
        << sim.Orden("comandos COM3") << "\n" << LeerTodo(dg / "smsd.log");
  }
  if (smstools) {
    EXPECT_TRUE(EsperarHasta([&] { return sim.Orden("comandos COM4").find("AT+CPMS?") != std::string::npos; },
                             seconds(30), milliseconds(100)))
        << sim.Orden("comandos COM4") << "\n" << LeerTodo(ds / "smsd.log");
  }
  if (HasFailure()) return;

  if (gammu) {
    ASSERT_EQ(sim.Orden("llamar COM3 +34612345678"), "OK");
  }
  if (smstools) {
    ASSERT_EQ(sim.Orden("llamar COM4 912345678"), "OK");
  }
  // Both hang up with AT+CHUP: smstools by default, gammu-smsd because
  // AT+CHUP=? said the modem has it.
  auto colgada = [&](const std::string& puerto) {
    const std::string ev = sim.TextoEventos();
    const size_t ring = ev.find(" " + puerto + " RING 1\n");
    return ring != std::string::npos && ev.find(" " + puerto + " CHUP\n", ring) != std::string::npos;
  };
  if (gammu) {
    EXPECT_TRUE(EsperarHasta([&] { return colgada("COM3"); }, seconds(40), milliseconds(100)))
        << sim.TextoEventos() << LeerTodo(dg / "smsd.log");
    // The caller's number, as it took it from +CLIP before hanging up.
    EXPECT_NE(LeerTodo(dg / "smsd.log").find("Incoming call! # avail? 1 +34612345678"), std::string::npos)
        << LeerTodo(dg / "smsd.log");
    // Stopped, or killed with its process group by TPar if its race hung it.
    par_gammu.reset();
  }
  if (smstools) {
    EXPECT_TRUE(EsperarHasta([&] { return colgada("COM4"); }, seconds(40), milliseconds(100)))
        << sim.TextoEventos() << LeerTodo(ds / "smsd.log");
    EXPECT_TRUE(par_smstools->Vivo());
    EXPECT_EQ(par_smstools->Parar(), 0);
  }
  EXPECT_EQ(sim.Orden("estado COM3").find("llamada=sonando"), std::string::npos);
}

}  // namespace
