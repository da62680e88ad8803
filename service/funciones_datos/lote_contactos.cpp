#include "service/funciones_datos/lote_contactos.h"


namespace {

class TInsercionLote {
 public:
  TInsercionLote(TConexionLote& c, const std::vector<TLlamada>& contactos)
      : c_(c), contactos_(contactos), r_(contactos.size()) {}

  std::vector<TResultadoInsercion> Insertar() {
    try {
      EnTransaccion(0, contactos_.size());
      for (auto& r : r_) r.grabada = true;
      return r_;
    } catch (const EErrorBD& e) {
      // A lone call has had its one attempt.
      if (!e.DeDatos() || contactos_.size() == 1) return Fallo(0, e.what(), e.DeDatos());
    } catch (const std::exception& e) {
      return Fallo(0, e.what(), false);
    }
    for (size_t i = 0; i < contactos_.size(); ++i) {
      try {
        EnTransaccion(i, i + 1);
        r_[i].grabada = true;
      } catch (const EErrorBD& e) {
        if (!e.DeDatos()) return Fallo(i, e.what(), false);
        r_[i].de_datos = true;
        r_[i].error = e.what();
      } catch (const std::exception& e) {
        return Fallo(i, e.what(), false);
      }
    }
    return r_;
  }

 private:
  // Calls [desde, hasta) in one transaction, attaching again once per batch
  // when a kept attachment has gone stale.
  void EnTransaccion(size_t desde, size_t hasta) {
    for (;;) {
      const bool nueva = c_.Abrir();
      try {
        c_.Iniciar();
        for (size_t i = desde; i < hasta; ++i)
          if (!(buscar_ && c_.Existe(contactos_[i]))) c_.Insertar(contactos_[i]);
        c_.Confirmar();
        return;
      } catch (const EErrorBD& e) {
        c_.Deshacer();
        if (e.DeDatos()) throw;
        c_.Descartar();
        // The commit may have reached the database before the line broke.
        buscar_ = true;
        if (nueva || reintentado_) throw;
        reintentado_ = true;
      } catch (...) {
        c_.Deshacer();
        throw;
      }
    }
  }

  // The calls from `desde` on share the failure that ends the batch.
  std::vector<TResultadoInsercion> Fallo(size_t desde, const std::string& error, bool de_datos) {
    for (size_t i = desde; i < r_.size(); ++i) {
      r_[i].grabada = false;
      r_[i].de_datos = de_datos;
      r_[i].error = error;
    }
    return r_;
  }

  TConexionLote& c_;
  const std::vector<TLlamada>& contactos_;
  std::vector<TResultadoInsercion> r_;
  bool reintentado_ = false;
  bool buscar_ = false;
};

}  // namespace

std::vector<TResultadoInsercion> InsertarLote(TConexionLote& c,
                                              const std::vector<TLlamada>& contactos) {
  if (contactos.empty()) return {};
  return TInsercionLote(c, contactos).Insertar();
}
