// The schema revision over a recorded connection: which statements run,
// which lines are written, and which failures reach the control pass.
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/funciones_datos/base_datos_firebird.h"
#include "service/funciones_datos/esquema.h"

namespace {

// A TEsquemaBD that answers from fixed lists and writes down every statement it is asked to run.
// Each case sets the failures it wants through the public fields.
class TEsquemaGrabado final : public TEsquemaBD {
 public:
  std::vector<std::string> Tablas() override {
    // The counter drops on every call, so the call whose zero-based index equals its starting
    // value throws. A start of 1 lets the first listing pass and fails the second; -1 only sinks
    // further below zero and never fails.
    if (falla_listado_tablas-- == 0) throw std::runtime_error("lock time-out on rdb$relations");
    return tablas;
  }
  std::vector<std::string> Campos(const std::string& tabla) override {
    if (falla_listado_campos) throw std::runtime_error("connection lost");
    // Only the exact name "CONTACTOS" gets the configured columns; any other table reads as having
    // none.
    return tabla == "CONTACTOS" ? campos : std::vector<std::string>{};
  }
  void Ejecutar(const char* sql) override {
    // The statement is recorded before the failure check, so a failing statement still shows up in
    // ejecutadas.
    ejecutadas.push_back(sql);
    if (falla == sql) throw std::runtime_error("object in use\r\n");
  }
  std::vector<std::string> tablas, campos, ejecutadas;
  std::string falla;
  int falla_listado_tablas = -1;  // which call of Tablas fails (0: the first)
  bool falla_listado_campos = false;
};

const std::vector<std::string> kColumnasCompletas = {"ID", "FH", "PUERTO", "TER", "TEL", "UTC"};

}  // namespace

TEST(Esquema, Revision) {
  const std::vector<std::string> grupo = {kDdlContactos, kDdlGenerador, kDdlTrigger, kDdlIndice};
  struct Caso {
    const char* caso;
    TEsquemaGrabado esquema;
    std::vector<std::string> ejecutadas;
    std::vector<std::string> lineas;
    bool lanza;
  };
  const auto con = [](std::vector<std::string> tablas, std::vector<std::string> campos) {
    TEsquemaGrabado e;
    e.tablas = std::move(tablas);
    e.campos = std::move(campos);
    return e;
  };
  std::vector<Caso> casos;
  casos.push_back({"empty database", con({}, {}),
                   {kDdlContactos, kDdlGenerador, kDdlTrigger, kDdlIndice, kDdlEstado}, {}, false});
  casos.push_back({"complete, names in another case", con({"contactos", "Estado"}, kColumnasCompletas), {}, {}, false});
  casos.push_back({"older database without PUERTO", con({"CONTACTOS", "ESTADO"}, {"id", "fh", "ter", "tel"}),
                   {kDdlPuerto}, {"Añadido campo: \"CONTACTOS\".\"PUERTO\""}, false});
  {
    TEsquemaGrabado e = con({}, {});
    e.falla = kDdlGenerador;
    // The generator fails, so the trigger and index after it are not run while ESTADO's statement
    // still is. The error line keeps the exception's own line break before the SQL.
    casos.push_back({"the group stops at its first failure; ESTADO still checked", e,
                     {kDdlContactos, kDdlGenerador, kDdlEstado},
                     {std::string("Error en CompruebaTablas: object in use\r\nSQL: \"") + kDdlGenerador + "\""},
                     false});
  }
  {
    TEsquemaGrabado e = con({"CONTACTOS", "ESTADO"}, {"ID"});
    e.falla = kDdlPuerto;
    casos.push_back({"the column cannot be added", e, {kDdlPuerto},
                     {std::string("Error en CompruebaTablas: object in use\r\nSQL: \"") + kDdlPuerto + "\""},
                     false});
  }
  {
    TEsquemaGrabado e = con({}, {});
    e.falla_listado_tablas = 0;
    // A failed table listing reaches the caller as an exception: no statement runs and no line is
    // written.
    casos.push_back({"the tables cannot be listed", e, {}, {}, true});
  }
  {
    TEsquemaGrabado e = con({"CONTACTOS"}, {});
    e.falla_listado_campos = true;
    casos.push_back({"the columns cannot be listed", e, {}, {}, true});
  }
  {
    TEsquemaGrabado e = con({"CONTACTOS"}, kColumnasCompletas);
    e.falla_listado_tablas = 1;
    // The first listing finds CONTACTOS complete; the second Tablas call throws before anything
    // runs.
    casos.push_back({"the second listing (for ESTADO) fails", e, {}, {}, true});
  }
  // Taken by reference because each case's recorded schema collects its own executed statements,
  // which are compared below.
  for (auto& c : casos) {
    std::vector<std::string> lineas;
    const auto revisar = [&] {
      RevisarEsquema(c.esquema, [&](const std::string& l) { lineas.push_back(l); });
    };
    if (c.lanza)
      EXPECT_THROW(revisar(), std::runtime_error) << c.caso;
    else
      EXPECT_NO_THROW(revisar()) << c.caso;
    EXPECT_EQ(c.esquema.ejecutadas, c.ejecutadas) << c.caso;
    EXPECT_EQ(lineas, c.lineas) << c.caso;
  }
}
