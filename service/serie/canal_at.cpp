#include "service/serie/canal_at.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/texto.h"

namespace {

// Bytes taken in one drain. A modem that babbles without pause must not
// hold its tick for ever; what is left is read at the next drain.
constexpr int kMaxLecturaPorPasada = 64 * 1024;

// Log lines quote what the modem sent; a noisy line is cut so that one
// failed exchange cannot write megabytes.
std::string Acotar(const std::string& s) {
  constexpr size_t kMax = 512;
  if (s.size() <= kMax) return s;
  return s.substr(0, kMax) + "...(" + std::to_string(s.size()) + " bytes)";
}

const char* TextoNoSolicitada(TNoSolicitada n) {
  switch (n) {
    case TNoSolicitada::ring: return "RING";
    case TNoSolicitada::call_ready: return "Call Ready";
    case TNoSolicitada::prompt: return ">";
    case TNoSolicitada::ninguna: break;
  }
  return "";
}

}  // namespace

TCanalAT::TCanalAT(std::unique_ptr<TPuertoSerie> puerto, TReloj& reloj, TEnlace enlace)
    : puerto_(std::move(puerto)), reloj_(reloj), enlace_(std::move(enlace)) {}

void TCanalAT::Ajustar(bool debug, int retardo_at) {
  debug_ = debug;
  retardo_at_ = retardo_at;
}

bool TCanalAT::Existe(const std::string& nombre) { return puerto_->Existe(nombre); }

bool TCanalAT::Abrir(const std::string& nombre, int baudios) {
  const bool ok = puerto_->Abrir(nombre, baudios);
  if (ok) entrada_.estado = 0;
  return ok;
}

std::string TCanalAT::AvisoApertura() const { return puerto_->AvisoApertura(); }

std::string TCanalAT::OtrosEnElPuerto() const { return puerto_->OtrosEnElPuerto(); }

void TCanalAT::Cerrar() { puerto_->Cerrar(); }

bool TCanalAT::Abierto() const { return puerto_->Abierto(); }

bool TCanalAT::EstadoCola(uint32_t& errores, int& en_cola) { return puerto_->EstadoCola(errores, en_cola); }

bool TCanalAT::Perdido() const { return puerto_->Perdido(); }

bool TCanalAT::LeerLineas(TLineasModem& l, bool& sin_soporte) { return puerto_->LeerLineas(l, sin_soporte); }

bool TCanalAT::FijarDTR(bool activo) { return puerto_->FijarDTR(activo); }

int TCanalAT::DescriptorEntrada() const { return puerto_->DescriptorEntrada(); }

void TCanalAT::Asimilar(const unsigned char* bytes, int n, TModoLinea modo) {
  if (modo == TModoLinea::descartar) return;
  for (int i = 0; i < n; ++i) {
    if (modo == TModoLinea::listado) {
      TratarByteListado(entrada_, bytes[i]);
      continue;
    }
    const TNoSolicitada u = TratarByteAT(entrada_, bytes[i]);
    if (u == TNoSolicitada::ninguna) continue;
    // The prompt also stands in the answer (cad), so the RX line below shows it.
    if (debug_ && u != TNoSolicitada::prompt) enlace_.log(std::string("RX: ") + TextoNoSolicitada(u));
    enlace_.no_solicitada(u);
  }
}

void TCanalAT::AnotarRX() {
  const std::string a = Recortar(entrada_.cad);
  const std::string b = Recortar(entrada_.cad_ant);
  std::string t = a;
  if (!b.empty()) t += (a.empty() ? "" : " / ") + entrada_.cad_ant;
  if (!t.empty()) enlace_.log("RX: " + Acotar(t));
}

void TCanalAT::Drenar() {
  if (!puerto_->Abierto()) return;
  uint32_t errores = 0;
  int en_cola = 0;
  if (!puerto_->EstadoCola(errores, en_cola) || errores != 0) {
    if (puerto_->Perdido()) {
      enlace_.fallo(TFalloLinea::puerto_perdido);
      return;
    }
    enlace_.log("Error en RXSerie -> ClearCommError");
    enlace_.fallo(TFalloLinea::error_linea);
    return;
  }
  // Whatever the driver has queued is taken in one read, and the queue is
  // asked again at once: the line is drained as fast as it fills.
  int leidos = 0;
  std::vector<unsigned char> buf;
  while (puerto_->Abierto() && en_cola > 0) {
    int r = 0;
    try {
      buf.resize(static_cast<size_t>(std::min(en_cola, kMaxLecturaPorPasada - leidos)));
      r = puerto_->Leer(buf.data(), static_cast<int>(buf.size()));
      if (r > 0) Asimilar(buf.data(), r, enlace_.modo());
      if (debug_) AnotarRX();
    } catch (const std::exception& e) {
      enlace_.log(std::string("Error en RXSerie: ") + e.what());
    }
    if (r < 0 && puerto_->Perdido()) {
      enlace_.fallo(TFalloLinea::puerto_perdido);
      return;
    }
    if (r <= 0) break;  // the driver counted bytes it would not give
    leidos += r;
    if (leidos >= kMaxLecturaPorPasada) break;
    if (!puerto_->EstadoCola(errores, en_cola) || errores != 0) {
      // Reading stops here; the port stays open (the next drain looks again).
      en_cola = 0;
      enlace_.log("Error en RXSerie -> ClearCommError");
    }
  }
}

bool TCanalAT::EnviarLinea(const std::string& texto) {
  if (!puerto_->Abierto()) return false;
  try {
    const std::string bytes = Utf8ALatin1(texto);
    const int n = puerto_->Escribir(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    const size_t enviados = n > 0 ? static_cast<size_t>(n) : 0;
    if (enviados == bytes.size()) {
      if (debug_) enlace_.log("TX: " + Recortar(texto));
      return true;
    }
    enlace_.log("ERROR en TXCad. Enviado: " + Recortar(Latin1AUtf8(bytes.substr(0, enviados))));
    return false;
  } catch (const std::exception& e) {
    enlace_.log(std::string("ERROR en TXCad: ") + e.what());
    return false;
  }
}

TRespuestaAT TCanalAT::Intercambio(const std::string& comando, const std::string& esperado, bool vaciar) {
  if (!puerto_->Abierto() || enlace_.cancelado()) return {};
  if (vaciar) Drenar();  // stale input, and any unsolicited line waiting, goes first
  const milliseconds espera(retardo_at_);
  // A command that could not be written is not waited for; the closing read
  // and report below still follow.
  const bool escrito = EnviarLinea(comando + "\r");
  const TInstante inicio = reloj_.Ahora();
  if (escrito) entrada_.Vaciar();
  bool encontrado = false;
  while (escrito && !encontrado) {
    if (reloj_.Ahora() - inicio > espera || !puerto_->Abierto() || enlace_.cancelado()) break;
    // Two looks per round, each waiting until the line brings something
    // (or 40 ms): the answer is taken as it arrives.
    for (int vista = 0; vista < 2 && !encontrado; ++vista) {
      puerto_->EsperarEntrada(reloj_, milliseconds(40));
      Drenar();
      if (esperado == "*") {
        encontrado = !(Recortar(entrada_.cad) + Recortar(entrada_.cad_ant)).empty();
      } else {
        encontrado = Recortar(entrada_.cad) == esperado;
      }
    }
  }
  // Nothing is waited for after the final result: what trails it (a late
  // line, an unsolicited RING) is read when it comes, by the modem's thread
  // waiting on the line or by the next exchange's flush.
  const TEntradaSerie& s = entrada_;
  if (!encontrado && !(s.cad.empty() && s.cad_ant.empty() && s.aux_cad.empty() && s.rona.empty())) {
    enlace_.log("Sin respuesta para " + comando + "\resperado: " + esperado + "\rrecibido: " + Acotar(s.cad) +
                " / " + Acotar(s.cad_ant) + "\raux: " + Acotar(s.aux_cad) + "\rroña: " + Acotar(s.rona));
  }
  return TRespuestaAT{encontrado, s.cad, s.cad_ant};
}

bool TCanalAT::Sondear(milliseconds espera) {
  Drenar();
  entrada_.cad.clear();
  entrada_.cad_ant.clear();
  EnviarLinea("AT\r");
  reloj_.Dormir(espera);
  Drenar();
  return entrada_.cad == "OK";
}
