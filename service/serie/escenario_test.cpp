// The driver against the GSM modem simulator over real pseudo-terminals,
// with the real clock: what the service does in production, minus the
// database (a fake records the calls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/funciones_datos/base_datos.h"
#include "service/funcionesred/alertas_memoria.h"
#include "service/serie/modem.h"
#include "service/serie/base_datos_grabadora.h"

using ::testing::HasSubstr;

namespace {

using TBaseDatosFalsa = TBaseDatosGrabadora;

class EscenarioSimulador : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/escenario_XXXXXX";
    carpeta_ = std::string(mkdtemp(plantilla)) + "/";
    mapa_ = carpeta_ + "serialcomm";
    socket_ = carpeta_ + "simgsm.sock";
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(tubo[1], 1);
      ::close(tubo[0]);
      execl(SIMGSM, SIMGSM, "--mapa", mapa_.c_str(), "--perfiles", "COM3=SIMCOM,COM4=TELIT,COM5=WAVECOM",
            "--control", socket_.c_str(), "--registro", (carpeta_ + "eventos.log").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(tubo[1]);
    FILE* f = fdopen(tubo[0], "r");
    char linea[4096];
    bool listo = false;
    while (!listo && fgets(linea, sizeof linea, f)) listo = std::string(linea).find("listo") == 0;
    fclose(f);
    ASSERT_TRUE(listo);

    flog_ = std::make_unique<TFLog>("MAIN", carpeta_);
    config_ = std::make_unique<TAlmacenConfig>(carpeta_ + "x.ini", flog_.get(), [] { return std::string(); });
    despliegue_ = std::make_unique<TDespliegue>(carpeta_ + "d.ini", flog_.get());
    notificador_ = std::make_unique<TNotificador>(emisor_);
    ctx_ = std::make_unique<TContexto>(TContexto{RelojSistema(), *flog_, *config_, *despliegue_,
                                                 *notificador_, alertas_, carpeta_, mapa_, false});
  }
  void TearDown() override {
    modems_.clear();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(carpeta_);
  }
  TModem& Modem(const std::string& puerto) {
    modems_.push_back(std::make_unique<TModem>(
        static_cast<int>(modems_.size()), puerto, *ctx_, bd_, [] { return ConfigModemPorDefecto(); },
        std::make_unique<TPuertoTermios>(mapa_)));
    modems_.back()->ArrancarModem();
    return *modems_.back();
  }
  bool Orden(const std::string& orden) {
    const std::string c = std::string(SIMGSM) + " --enviar " + socket_ + " " + orden + " >/dev/null";
    return std::system(c.c_str()) == 0;
  }
  template <class F>
  static bool Esperar(F condicion, int segundos) {
    for (int i = 0; i < segundos * 20; ++i) {
      if (condicion()) return true;
      usleep(50000);
    }
    return condicion();
  }

  std::string carpeta_, mapa_, socket_;
  pid_t pid_ = -1;
  std::unique_ptr<TFLog> flog_;
  std::unique_ptr<TAlmacenConfig> config_;
  std::unique_ptr<TDespliegue> despliegue_;
  TEmisorMemoria emisor_;
  std::unique_ptr<TNotificador> notificador_;
  TAlertasMemoria alertas_;
  std::unique_ptr<TContexto> ctx_;
  TBaseDatosFalsa bd_;
  std::vector<std::unique_ptr<TModem>> modems_;
};

TEST_F(EscenarioSimulador, LlamadasDesdeNumeroYOcultaSeGraban) {
  ASSERT_TRUE(Orden("numero COM3 +34600999000"));
  TModem& simcom = Modem("COM3");
  TModem& telit = Modem("COM4");
  TModem& wavecom = Modem("COM5");
  ASSERT_TRUE(Esperar([&] { return simcom.EstadoModem() == 2 && wavecom.EstadoModem() == 2; }, 40))
      << simcom.MensajeEstado() << " / " << wavecom.MensajeEstado();
  // The driver sets the state a moment before its text: a slow build can read in between.
  EXPECT_TRUE(Esperar([&] { return simcom.MensajeEstado() == "Terminal conectado. +34600999000 MOVISTAR"; }, 5))
      << simcom.MensajeEstado();
  // TELIT outside a development tree is refused.
  EXPECT_EQ(telit.EstadoModem(), -1);
  EXPECT_EQ(telit.MensajeEstado(), "Terminal no compatible");

  ASSERT_TRUE(Orden("llamar COM3 +34600111222"));
  ASSERT_TRUE(Esperar([&] { return bd_.Lecturas().size() == 1; }, 10));
  EXPECT_EQ(bd_.Lecturas()[0].puerto, "COM3");
  EXPECT_EQ(bd_.Lecturas()[0].tel, "+34600111222");
  EXPECT_EQ(bd_.Lecturas()[0].ter, "+34600999000");

  ASSERT_TRUE(Orden("llamar COM5 oculto"));
  ASSERT_TRUE(Esperar([&] { return bd_.Lecturas().size() == 2; }, 10));
  EXPECT_EQ(bd_.Lecturas()[1].puerto, "COM5");
  EXPECT_EQ(bd_.Lecturas()[1].tel, "");

  // Noise and a vanished port: the modem comes back and takes the next call.
  ASSERT_TRUE(Orden("ruido COM3 65536"));
  ASSERT_TRUE(Orden("desaparecer COM3"));
  ASSERT_TRUE(Esperar([&] { return simcom.EstadoModem() != 2; }, 5));
  ASSERT_TRUE(Orden("reaparecer COM3"));
  ASSERT_TRUE(Esperar([&] { return simcom.EstadoModem() == 2; }, 40)) << simcom.MensajeEstado();
  ASSERT_TRUE(Orden("llamar COM3 600123123"));
  ASSERT_TRUE(Esperar([&] { return bd_.Lecturas().size() == 3; }, 10));
  EXPECT_EQ(bd_.Lecturas()[2].tel, "600123123");

  std::ifstream f(carpeta_ + "eventos.log");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_THAT(s.str(), HasSubstr("COM3 ATH"));
  EXPECT_THAT(s.str(), HasSubstr("COM5 ATH"));
}

}  // namespace
