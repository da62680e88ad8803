// The service's handler of one control datagram from a monitor.
#include "common/protocolo.h"
#include "common/texto.h"
#include "service/main/servicio.h"

namespace {
bool EmpiezaPor(const std::string& s, const char* prefijo) { return s.rfind(prefijo, 0) == 0; }

// Bytes that are not UTF-8 become "?", so nothing undecodable reaches the log.
std::string DecodificarUtf8(const std::string& datos) {
  if (EsUtf8Valido(datos)) return datos;
  std::string r;
  for (size_t i = 0; i < datos.size(); ++i) {
    // Re-validate growing sequences byte by byte.
    size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(datos[i]);
    if (c >= 0xC0 && c < 0xE0) n = 2;
    else if (c >= 0xE0 && c < 0xF0) n = 3;
    else if (c >= 0xF0 && c < 0xF8) n = 4;
    if (i + n <= datos.size() && EsUtf8Valido(datos.substr(i, n))) {
      r += datos.substr(i, n);
      i += n - 1;
    } else {
      r += '?';
    }
  }
  return r;
}
// Whether the text is one of the protocol's commands (even one with bad
// arguments): those are always logged.
bool EsOrden(const std::string& t) {
  for (const char* igual : {"ACK?", "dame_estado", "dame_config", "reset_terminales"})
    if (t == igual) return true;
  for (const char* prefijo : {"reset=", "puertos_excluir=", "email_alertas=", "nserie=", "dame_eventos=",
                              "max_intentos=", "numsim="})
    if (EmpiezaPor(t, prefijo)) return true;
  return false;
}
}  // namespace

void TOrbServNimbo::AnotarRecibido(const std::string& texto, const std::string& ip, bool conocido) {
  const TInstante ahora = entorno_.reloj->Ahora();
  if (ahora - ultima_revision_plegado_ >= std::chrono::seconds(1) || ahora < ultima_revision_plegado_) {
    // Floods that stopped: their counts, without waiting for their senders.
    ultima_revision_plegado_ = ahora;
    for (const auto& [remitente, n] : plegado_desconocidos_.Vencidas(ahora))
      Log("Datagramas de " + (remitente.empty() ? std::string("varios remitentes") : remitente) +
          " que no son órdenes, no anotados: " + std::to_string(n));
    for (const auto& [orden, n] : plegado_ordenes_.Vencidas(ahora))
      Log("Órdenes repetidas no anotadas: " + std::to_string(n) + " de " +
          (orden.empty() ? std::string("varios remitentes") : orden));
  }
  // A line break inside a datagram must not forge a line of its own.
  const std::string visible = EscaparControl(texto);
  if (!conocido) {
    // A flood of junk must not fill the disk: a minute's worth per sender,
    // then a count.
    const TPlegadoLineas::TDecision d = plegado_desconocidos_.Decidir(ip, ahora);
    if (!d.escribir) return;
    if (d.omitidas > 0)
      Log("Datagramas de " + (d.compartida ? std::string("varios remitentes") : ip) +
          " que no son órdenes, no anotados: " + std::to_string(d.omitidas));
  } else {
    // Probes are folded for all their senders together: a forged sender
    // costs nothing to make up, and a monitor probes once a minute at most.
    const std::string clave = texto == "ACK?" ? texto : visible + " desde " + ip;
    const TPlegadoLineas::TDecision d = plegado_ordenes_.Decidir(clave, ahora);
    if (!d.escribir) return;
    if (d.omitidas > 0)
      Log("Órdenes repetidas no anotadas: " + std::to_string(d.omitidas) + " de " +
          (d.compartida ? std::string("varios remitentes") : clave));
  }
  Log("RX COMANDO: " + visible + " desde " + ip);
}

void TOrbServNimbo::UDPUDPRead(const std::string& ip, uint16_t puerto, const std::string& datos) {
  const std::string texto = DecodificarUtf8(datos);
  if (texto.empty()) return;
  AnotarRecibido(texto, ip, EsOrden(texto));
  TNotificador& n = *notificador_;
  std::shared_ptr<THiloControl> hc = control();

  if (texto == "ACK?") {
    n.emisor().Enviar(ip, puerto, "ACK");
    return;
  }
  // Installation data goes back to the address and port the request came
  // from (a monitor asks from its socket on 6336), never to a third port.
  if (texto == "dame_estado") {
    n.NotificarCliente(ip, puerto, kCodServicio, "version", version());
    n.NotificarCliente(ip, puerto, kCodServicio, "servicio", "iniciado");
    n.NotificarCliente(ip, puerto, kCodServicio, "ip", datos_red().IP);
    n.NotificarCliente(ip, puerto, kCodServicio, "nserie", nserie());
    if (hc) hc->NotificarEstadoCliente(ip, puerto);
    return;
  }
  if (texto == "dame_config") {
    std::vector<std::string> lista;
    config_->LeerPuertosExcluir(lista);
    n.NotificarCliente(ip, puerto, kCodConfig, "puertos_excluir", TAlmacenConfig::TextoListaComas(lista));
    n.NotificarCliente(ip, puerto, kCodConfig, "email_alertas", config_->LeerEmailAlertas());
    n.NotificarCliente(ip, puerto, kCodConfig, "nserie", nserie());
    n.NotificarCliente(ip, puerto, kCodConfig, "max_intentos",
                       std::to_string(config_->LeerMaxIntentos()));
    return;
  }
  if (texto == "reset_terminales") {
    if (!hc) return;
    hc->DesconectarModems();
    entorno_.reloj->Dormir(milliseconds(5000));
    hc->ConectarModems();
    return;
  }

  const std::vector<std::string> campos = Partir(texto, '=');
  const std::string arg1 = campos.size() > 1 ? campos[1] : std::string();
  const auto argumentos = [&](const char* orden) { return EmpiezaPor(texto, orden); };
  try {
    if (argumentos("reset=")) {
      if (!arg1.empty() && hc) hc->ResetearModem(arg1);
    } else if (argumentos("puertos_excluir=")) {
      config_->GrabarPuertosExcluir(arg1);
    } else if (argumentos("email_alertas=")) {
      config_->GrabarEmailAlertas(arg1);
    } else if (argumentos("nserie=")) {
      config_->GrabarNSerie(arg1);
      if (hc) hc->ResetearHoraControl();
    } else if (argumentos("dame_eventos=")) {
      if (arg1.empty()) return;
      if (arg1 == "main") {
        PedirEventos(ip, "Enviando comandos de main...", [this, ip, puerto](const std::atomic<bool>& c) {
          EnviarLineas(flog_->FicheroActual(), ip, puerto, &c);
        });
      } else if (arg1 == "envio") {
        PedirEventos(ip, "Enviando comandos de envío...", [this, ip, puerto, hc](const std::atomic<bool>& c) {
          if (hc) EnviarLineas(hc->FicheroEnvios(), ip, puerto, &c);
        });
      } else {
        PedirEventos(ip, "Enviando comandos de " + arg1 + "...",
                     [ip, puerto, hc, arg1](const std::atomic<bool>&) {
                       if (hc) hc->NotificarEventosModem(ip, puerto, arg1);
                     });
      }
    } else if (argumentos("max_intentos=")) {
      int v = 0;
      if (!LeerEntero(arg1, v)) v = 0;
      config_->GrabarMaxIntentos(v);
      if (hc) hc->ResetearHoraControl();
    } else if (argumentos("numsim=")) {
      // Without its second "=" the command is incomplete and ignored.
      if (campos.size() < 3) return;
      if (!arg1.empty() && !campos[2].empty() && hc) hc->GrabarNumeroSIM(arg1, campos[2]);
    }
    // Anything else gets no answer: monitors ignore what they do not know,
    // and the "RX COMANDO: " line already records it.
  } catch (const std::exception& e) {
    Log(std::string("ERROR: ") + e.what());
  }
}
