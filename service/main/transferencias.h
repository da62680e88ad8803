#pragma once
// Event streams ("dame_eventos=") are whole log files sent line by line: a
// busy day's file takes seconds. They are sent beside the command path, so
// that the probe and the commands keep their answer meanwhile, and bounded:
// one stream per requester at a time and a cap on the streams in flight, so a
// flood of requests can neither queue work without end nor start threads
// without end.
//
// TPlegadoLineas folds the log lines of a flood: a few per key and window are
// written, the rest only counted and reported with the next line written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/reloj.h"

class TTransferencias {
 public:
  enum class TResultado { aceptada, en_curso, saturado, detenido };
  // The stream's work; it should return soon once `cancelada` is set.
  using TTrabajo = std::function<void(const std::atomic<bool>& cancelada)>;

  explicit TTransferencias(size_t max_en_curso = 4) : max_(max_en_curso) {}
  ~TTransferencias() { Detener(); }
  TTransferencias(const TTransferencias&) = delete;
  TTransferencias& operator=(const TTransferencias&) = delete;

  // Runs `trabajo` on a thread of its own unless `solicitante` already has a
  // stream in flight (en_curso), the cap is reached (saturado) or the service
  // is stopping (detenido).
  TResultado Encargar(const std::string& solicitante, TTrabajo trabajo);
  // Waits until no stream is in flight.
  void Esperar();
  // Cancels the streams in flight, waits for them, and refuses new ones.
  void Detener();
  size_t EnCurso();

 private:
  struct THilo {
    std::string solicitante;
    std::thread hilo;
    bool terminado = false;
  };
  void Recoger(std::unique_lock<std::mutex>& l);  // joins the finished ones

  const size_t max_;
  std::atomic<bool> cancelada_{false};
  std::mutex cerrojo_;  // guards hilos_ and detenido_
  std::condition_variable cv_;
  std::list<THilo> hilos_;
  bool detenido_ = false;
};

class TPlegadoLineas {
 public:
  struct TDecision {
    bool escribir = false;
    uint64_t omitidas = 0;  // folded since the last line written for the key: report them first
    bool compartida = false;  // counted with every key beyond max_claves, not this one alone
  };
  // Up to `por_ventana` lines per key in each `ventana`; at most `max_claves`
  // keys are remembered (beyond them every new key shares one count).
  TPlegadoLineas(size_t por_ventana, std::chrono::seconds ventana, size_t max_claves = 256)
      : por_ventana_(por_ventana), ventana_(ventana), max_claves_(max_claves) {}
  TDecision Decidir(const std::string& clave, TInstante ahora);
  // Keys whose window is over with lines still unreported, and how many:
  // a flood that stopped is reported without waiting for its sender to come
  // back. The key "" stands for the count shared beyond max_claves.
  std::vector<std::pair<std::string, uint64_t>> Vencidas(TInstante ahora);

 private:
  struct TCuenta {
    TInstante inicio{};
    size_t escritas = 0;
    uint64_t omitidas = 0;
  };
  const size_t por_ventana_;
  const std::chrono::seconds ventana_;
  const size_t max_claves_;
  std::mutex cerrojo_;  // guards cuentas_
  std::map<std::string, TCuenta> cuentas_;
};
