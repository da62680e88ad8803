// A storm of calls on 32 simulated modems while the real service is killed
// with SIGKILL at different moments and started again. Afterwards every call
// the simulator saw hung up is a row of CONTACTOS or an entry of the journal,
// none is stored twice, nothing is stored that nobody called, and every call
// hung up reaches the platform simulator at least once, although the
// platform is down (its simulator stopped) for the second round and until
// the last start. Embedded engine,
// dnsmasq and the platform simulator: network namespace only.
#include <iostream>
#include <numeric>
#include <regex>

#include "fallos/prueba_fallos.h"
#include "service/funciones_datos/prueba_firebird.h"

using namespace prueba_fallos;

namespace {

const std::string kDominio = "plataforma.prueba";

// The callers that reached the platform, once per reading, from the
// simulator's record file (it outlives a restart of the simulator).
std::multiset<std::string> LlamantesPlataforma(const fs::path& registro) {
  std::multiset<std::string> r;
  static const std::regex tel("\"telefonoLLamante\": \"([^\"]*)\"");
  std::ifstream f(registro);
  for (std::string l; std::getline(f, l);) {
    std::smatch m;
    if (std::regex_search(l, m, tel)) r.insert(m[1]);
  }
  return r;
}

}  // namespace

TEST(Tormenta, KillNueveDuranteLasLlamadasSinPerderNinguna) {
  if (std::getenv("NIMBO_NETNS") == nullptr) GTEST_SKIP() << "needs scripts/test (network namespace)";
  constexpr int kModems = 32;
  // The call of each round after which the service is killed: early, in
  // the middle, late.
  const std::vector<int> cortes = Largos() ? std::vector<int>{0, 5, 16, 27, 31, 11} : std::vector<int>{20, 31};

  TInstalacion inst("fallos_tormenta");
  TDnsPrueba dns({{kDominio, "127.0.0.12"}});
  const fs::path registro = inst.dir() / "lecturas.jsonl";
  const auto plataforma_arriba = [&] {
    return std::make_unique<TSimPlataforma>(
        (inst.dir() / "plataforma").string(),
        std::vector<TSimPlataforma::TInstancia>{{"FRESNO", "127.0.0.12", "fresno." + kDominio, "fresno." + kDominio}},
        std::vector<std::string>{}, registro.string());
  };
  auto plataforma = plataforma_arriba();
  inst.Despliegue("[firebird]\npassword=" + PasswordPruebas() + "\nacceso=embebido\n" +
                  plataforma->Despliegue(kDominio));
  inst.Ajustes("[general]\nnserie=ab12\n");
  inst.Simulador(kModems);
  TOyente oyente;

  for (size_t ronda = 0; ronda < cortes.size(); ++ronda) {
    if (ronda == 1) plataforma.reset();
    const size_t marca = oyente.Cuantos();
    inst.ArrancarServicio();
    ASSERT_TRUE(inst.EsperarConectados(oyente, marca, seconds(120)))
        << "round " << ronda << ": " << oyente.PuertosCon("Terminal conectado.", marca).size() << " up";
    // The calls come 40 ms apart; the kill follows call number `corte`, so
    // it finds calls hung up, calls being written down and calls ringing.
    for (int i = 0; i < kModems; ++i) {
      ASSERT_EQ(inst.Orden("llamar " + Puerto(i) + " 6" + std::to_string(10000000 + ronda * 100 + i)), "OK");
      std::this_thread::sleep_for(milliseconds(40));
      if (i == cortes[ronda]) inst.MatarServicio();
    }
    std::this_thread::sleep_for(seconds(1));
    // The calls the service did not hang up: their callers give up.
    for (int i = 0; i < kModems; ++i) inst.Orden("colgar " + Puerto(i));
  }

  // A last start: the journal is replayed and the uploads catch up.
  const auto vistas = LlamadasVistas(inst.Eventos());
  std::set<std::string> colgadas;
  for (const auto& v : vistas)
    if (v.colgada) colgadas.insert(v.numero);
  plataforma = plataforma_arriba();
  const size_t marca = oyente.Cuantos();
  inst.ArrancarServicio();
  ASSERT_TRUE(inst.EsperarConectados(oyente, marca, seconds(120)));
  const auto faltan_en_plataforma = [&] {
    const auto l = LlamantesPlataforma(registro);
    std::vector<std::string> r;
    for (const auto& n : colgadas)
      if (l.count(n) == 0) r.push_back(n);
    return r;
  };
  EXPECT_TRUE(EsperarHasta([&] { return faltan_en_plataforma().empty(); }, seconds(Largos() ? 300 : 120)))
      << faltan_en_plataforma().size() << " hung-up calls never reached the platform";
  EXPECT_EQ(inst.PararServicio(), 0);

  // The precise count: simulator's log against rows and journal.
  std::map<std::string, int> llamadas;  // number -> calls placed
  for (const auto& v : vistas) ++llamadas[v.numero];
  std::map<std::string, int> guardadas;
  size_t en_diario = 0;
  for (const auto& g : inst.Guardadas(TModoAccesoFB::embebido, PasswordPruebas())) {
    ++guardadas[g.tel];
    en_diario += g.en_diario;
  }
  EXPECT_EQ(vistas.size(), cortes.size() * kModems);
  EXPECT_LT(colgadas.size(), vistas.size()) << "the kills came while calls were ringing";
  for (const auto& n : colgadas) EXPECT_EQ(guardadas[n], 1) << "hung up, stored " << guardadas[n] << " times: " << n;
  for (const auto& [n, veces] : guardadas) {
    EXPECT_EQ(veces, 1) << n;
    EXPECT_EQ(llamadas.count(n), 1u) << "stored, never called: " << n;
  }
  EXPECT_EQ(en_diario, 0u) << "the last start replays the journal";
  EXPECT_TRUE(plataforma->Rechazos().empty());
  EXPECT_NE(inst.LogPuerto("ENVÍOS").find("Error en envío de lectura con ID: "), std::string::npos)
      << "the uploads met the platform down";
  const auto l = LlamantesPlataforma(registro);
  size_t repetidas = 0;
  for (const auto& n : colgadas) repetidas += l.count(n) > 1;
  std::cout << vistas.size() << " calls, " << colgadas.size() << " hung up, "
            << std::accumulate(guardadas.begin(), guardadas.end(), 0,
                               [](int a, const auto& p) { return a + p.second; })
            << " stored, " << l.size() << " readings on the platform (" << repetidas << " more than once)\n";
}
