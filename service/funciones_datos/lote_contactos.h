#pragma once
// A batch of call inserts in one transaction, with each call's own outcome.
// The rules, from a modem's point of view, are those of a call inserted on
// its own: a call whose values the database refuses fails alone, and a
// connection lost on a kept attachment is made again once before the calls
// are given up (to the journal).
#include <string>
#include <vector>

#include "service/funciones_datos/conexion_fb.h"
#include "service/funciones_datos/llamada.h"

// What a batch needs of the database. The statements run inside the
// transaction opened by Iniciar; each raises EErrorBD.
class TConexionLote {
 public:
  virtual ~TConexionLote() = default;
  // Makes sure there is an attachment; true when it was made now (a
  // failure on it says nothing of a stale one).
  virtual bool Abrir() = 0;
  // Drops the attachment after a connection error.
  virtual void Descartar() = 0;
  virtual void Iniciar() = 0;
  virtual void Insertar(const TLlamada& c) = 0;
  // The call is already stored: a commit whose answer was lost went through.
  virtual bool Existe(const TLlamada& c) = 0;
  virtual void Confirmar() = 0;
  // Rolls back what is open; never raises (a dead attachment has nothing
  // left to undo).
  virtual void Deshacer() = 0;
};

struct TResultadoInsercion {
  bool grabada = false;
  bool de_datos = false;  // refused for its values: no later attempt can store it
  std::string error;      // the database's message when not stored
};

// Inserts the calls, all in one transaction. When the database refuses one
// call's values the batch is undone and the calls go in one by one, so that
// only the refused one fails. A connection error on a kept attachment
// attaches again once for the whole batch; after a connection error every
// call is first looked for, so that a commit that went through unseen is not
// inserted twice. Results in the order of `contactos`.
std::vector<TResultadoInsercion> InsertarLote(TConexionLote& c,
                                              const std::vector<TLlamada>& contactos);
