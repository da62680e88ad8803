#pragma once
// The service's figures as an operator's tools read them: the road of each
// call (RING to hang-up, to the stored record, to the platform's
// acceptance), the uploads, the alerts, the ports. The threads that live
// them record each fact here as it happens, under one small lock and
// without formatting anything; the text (Prometheus' exposition format, the
// line `systemctl status` shows) is made off the call's road, by whoever
// publishes it (TPublicadorMetricas, from the control loop's heartbeat).
//
// One per process: Metricas(). Tests read and reset it.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/reloj.h"

// Upper bounds (seconds) of the histograms' buckets. The hang-up and the
// stored record come within seconds of the RING; the platform's acceptance
// may come hours later, when the platform was down.
inline constexpr std::array<double, 10> kCubosLlamada{0.25, 0.5, 1, 2, 3, 5, 10, 20, 30, 60};
inline constexpr std::array<double, 12> kCubosAceptacion{1,   2,    5,    10,   30,    60,
                                                         300, 900, 1800, 3600, 14400, 86400};

// How an upload failed.
enum class TFalloPlataforma {
  rechazo,     // the platform answered, without accepting the record
  respuesta,   // an answer that could not be read (SOAP fault, bad XML)
  transporte,  // no answer: name, connection, TLS, HTTP, time-out
};

// Why an alert did not reach the mail server.
enum class TAlertaPerdida {
  cola_llena,  // dropped for room while the mail server stalled
  rechazada,   // the mail server did not take it
};

class TMetricas {
 public:
  template <size_t N>
  struct THistograma {
    std::array<uint64_t, N> cubos{};  // each bucket alone (made cumulative when written)
    uint64_t cuenta = 0;
    double suma = 0;
    void Anotar(double segundos);
  };
  struct TPuerto {
    int estado = 0;       // the modem's state code, as the monitors see it
    int cobertura = 0;    // the last measure, in percent (0: not measured)
    int sim = 99;         // the SIM's PIN state code
    bool conectado = false;
  };
  // A copy of everything, taken under the lock.
  struct TFoto {
    TInstante inicio{};
    std::string version;
    std::map<std::pair<std::string, std::string>, uint64_t> llamadas;  // (port, terminal)
    int32_t dia = 0;
    uint64_t llamadas_dia = 0;
    THistograma<kCubosLlamada.size()> hasta_colgar, hasta_guardar;
    THistograma<kCubosAceptacion.size()> hasta_aceptar;
    int64_t pendientes = -1;  // records waiting for the platform; -1 not counted yet
    uint64_t intentos_agotados = 0;
    std::array<uint64_t, 3> fallos{};  // by TFalloPlataforma
    uint64_t alertas_enviadas = 0;
    std::array<uint64_t, 2> alertas_perdidas{};  // by TAlertaPerdida
    int64_t lineas_diario = 0;
    TInstante ultima_aceptacion{};  // zero: none since the start
    TInstante fallando_desde{};     // zero: the last upload did not fail
    bool algun_envio = false;
    std::map<std::string, TPuerto> puertos;
    uint64_t generacion = 0;
  };

  // Each fact, from the thread that lives it.
  void Iniciar(TInstante ahora, const std::string& version);
  // A call rang on `puerto`, whose own number is `terminal` (never the caller's).
  void LlamadaRecibida(const std::string& puerto, const std::string& terminal, TInstante ahora);
  void Colgada(double segundos_desde_ring);
  void Guardada(double segundos_desde_ring);
  void Aceptada(double segundos_desde_ring, TInstante ahora);
  void FalloEnvio(TFalloPlataforma tipo, TInstante ahora);
  void IntentosAgotados();
  // Records waiting for the platform; none waiting also ends a run of failures.
  void Pendientes(int64_t registros);
  void AlertaEnviada();
  void AlertaPerdida(TAlertaPerdida motivo);
  void LineasDiario(int64_t lineas);
  // The port's state as its modem's last tick left it; only a change counts.
  void Puerto(const std::string& puerto, const TPuerto& p);
  void QuitarPuerto(const std::string& puerto);

  TFoto Foto() const;
  // Changes with every fact recorded: the publisher writes only when it moved.
  uint64_t Generacion() const;
  void Reiniciar();  // tests

 private:
  mutable std::mutex cerrojo_;  // guards f_
  TFoto f_;
};

TMetricas& Metricas();

// A state code counts as connected when the modem answers and can take calls.
bool EstadoConectado(int estado);

// Prometheus' text exposition format (version 0.0.4) of a copy: what node
// exporter's textfile collector reads. `ahora` is the moment of writing,
// given as orbservnimbo_metricas_timestamp_seconds (the alert for a service
// that stopped reporting reads it).
std::string TextoPrometheus(const TMetricas::TFoto& f, TInstante ahora);

// The one line `systemctl status` shows (sd_notify STATUS=): modems
// connected out of configured, calls today, records waiting, age of the
// last accepted upload, the platform's state. Ages are told in whole
// minutes, hours or days, so that the line changes seldom.
std::string LineaEstado(const TMetricas::TFoto& f, TInstante ahora);
