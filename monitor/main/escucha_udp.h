#pragma once
// The monitor's datagram socket on UDP 6336: one listener per address family
// on a thread of its own, which hands every datagram to the GUI thread and
// waits until it has been handled, so datagrams are handled one at a time, in
// arrival order, never during another handler. Commands leave from the IPv4
// socket, so from port 6336.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class QSocketNotifier;

class TEscuchaUDP final : public QObject {
  Q_OBJECT
 public:
  explicit TEscuchaUDP(uint16_t puerto, QObject* padre = nullptr);
  ~TEscuchaUDP() override;

  // Binds the port (IPv4, and IPv6 where the system has it) and starts the
  // listener; does nothing when already active. False, with the reason, when
  // the IPv4 port cannot be bound.
  bool Activar(QString& error);
  bool Activo() const { return fd4_ >= 0; }

  // Sends one datagram from the IPv4 socket to host:puerto.
  bool Enviar(const QString& host, uint16_t puerto, const QByteArray& datos, QString& error);

 signals:
  // Sender's address in dotted (or IPv6) text, and the datagram's bytes.
  void Recibido(const QString& remitente, const QByteArray& datos);

 private:
  void Escuchar();
  // Listener thread: hands one datagram over and waits until it was handled.
  void Entregar(const QString& remitente, const QByteArray& datos);
  // GUI thread: takes the datagram handed over and emits it.
  void Atender();

  uint16_t puerto_;
  int fd4_ = -1;
  int fd6_ = -1;
  int despertar_ = -1;  // eventfd that ends the listener's poll
  int aviso_ = -1;      // eventfd that wakes the GUI thread for a datagram
  QSocketNotifier* notificador_ = nullptr;
  std::thread hilo_;

  std::mutex cerrojo_;  // guards the datagram being handed over, atendido_ and parar_
  std::condition_variable cambio_;
  QString pendiente_remitente_;
  QByteArray pendiente_datos_;
  bool hay_pendiente_ = false;
  bool atendido_ = false;
  bool parar_ = false;
};
