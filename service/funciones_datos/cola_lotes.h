#pragma once
// Requests that arrive together are served together: the first caller that
// finds no batch running becomes its leader, takes every request queued at
// that moment and processes them in one go; the others wait for their batch
// to be decided. Once a batch is done the leader returns, and one of the
// callers queued meanwhile leads the next. No thread of its own: a lone
// request is processed at once by its own caller.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <functional>
#include <mutex>
#include <vector>

template <typename T>
class TColaLotes {
 public:
  using TProcesarLote = std::function<void(const std::vector<T*>&)>;

  // Returns once a batch holding `peticion` has been processed. What the
  // batch writes into the request is visible to its caller afterwards. When
  // `procesar` raises, every caller of that batch raises std::runtime_error
  // with its message (a copy each: one exception object is never shared by
  // threads).
  void Procesar(T& peticion, const TProcesarLote& procesar) {
    TEntrada propia{&peticion, false, {}};
    std::unique_lock<std::mutex> l(cerrojo_);
    cola_.push_back(&propia);
    while (!propia.hecha) {
      if (en_marcha_) {
        decidido_.wait(l);
        continue;
      }
      en_marcha_ = true;
      std::vector<TEntrada*> lote;
      lote.swap(cola_);
      l.unlock();
      std::optional<std::string> error;
      try {
        std::vector<T*> peticiones;
        peticiones.reserve(lote.size());
        for (TEntrada* e : lote) peticiones.push_back(e->peticion);
        procesar(peticiones);
      } catch (const std::exception& e) {
        // Handed to every caller of the batch below, each of which raises it.
        error = e.what();
      } catch (...) {
        error = "error desconocido al procesar el lote";
      }
      l.lock();
      for (TEntrada* e : lote) {
        e->hecha = true;
        e->error = error;
      }
      en_marcha_ = false;
      decidido_.notify_all();
    }
    if (propia.error) throw std::runtime_error(*propia.error);
  }

  // Requests queued and not yet taken by a batch.
  size_t EnEspera() const {
    std::lock_guard<std::mutex> l(cerrojo_);
    return cola_.size();
  }

 private:
  struct TEntrada {
    T* peticion;
    bool hecha = false;
    std::optional<std::string> error;
  };
  // cerrojo_ guards cola_, en_marcha_, and hecha and error of every entry
  // (each lives on its caller's stack until the caller returns).
  mutable std::mutex cerrojo_;
  std::condition_variable decidido_;
  std::vector<TEntrada*> cola_;
  bool en_marcha_ = false;
};
