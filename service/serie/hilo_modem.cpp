#include "service/serie/hilo_modem.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

TTimerThread::TTimerThread(TReloj& reloj, std::function<void()> on_timer, std::function<int()> entrada,
                           std::function<void()> on_entrada)
    : reloj_(reloj),
      on_timer_(std::move(on_timer)),
      entrada_(std::move(entrada)),
      on_entrada_(std::move(on_entrada)),
      aviso_fin_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      aviso_despertar_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTimerThread::~TTimerThread() {
  Terminar();
  Esperar();
  if (aviso_fin_ >= 0) ::close(aviso_fin_);
  if (aviso_despertar_ >= 0) ::close(aviso_despertar_);
}

void TTimerThread::Arrancar() {
  if (hilo_.joinable()) return;
  terminar_ = false;
  for (const int fd : {aviso_fin_, aviso_despertar_}) {
    eventfd_t v = 0;
    if (fd >= 0) ::eventfd_read(fd, &v);  // what an earlier run was told is spent
  }
  hilo_ = std::jthread([this](std::stop_token parada) { Execute(parada); });
}

void TTimerThread::Despertar() {
  if (aviso_despertar_ >= 0) ::eventfd_write(aviso_despertar_, 1);
}

void TTimerThread::Terminar() {
  terminar_ = true;
  hilo_.request_stop();
}

void TTimerThread::Esperar() {
  if (hilo_.joinable() && hilo_.get_id() != std::this_thread::get_id()) hilo_.join();
}

void TTimerThread::EsperarHasta(const std::stop_token& parada, std::chrono::steady_clock::time_point fin) {
  bool vigilar = true;  // a device gone away keeps reporting it: the next tick deals with it
  while (!parada.stop_requested()) {
    const auto resto =
        std::chrono::duration_cast<milliseconds>(fin - std::chrono::steady_clock::now()).count();
    if (resto <= 0) return;
    const int fd = vigilar && entrada_ && on_entrada_ ? entrada_() : -1;
    // poll skips an entry whose descriptor is negative.
    pollfd p[3] = {{aviso_fin_, POLLIN, 0}, {aviso_despertar_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = ::poll(p, 3, static_cast<int>(resto));
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(milliseconds(std::min<long long>(resto, 50)));
      continue;
    }
    if (r <= 0 || parada.stop_requested()) continue;
    if (p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) vigilar = false;
    bool evento = (p[2].revents & POLLIN) != 0;
    if (p[1].revents & POLLIN) {
      eventfd_t v = 0;
      ::eventfd_read(aviso_despertar_, &v);
      evento = true;
    }
    if (evento && on_entrada_) on_entrada_();  // logs its own failures
  }
}

void TTimerThread::DormirSimulado(const std::stop_token& parada, int ms) {
  for (int resto = ms; resto > 0 && !parada.stop_requested(); resto -= 50) {
    reloj_.Dormir(milliseconds(std::min(resto, 50)));
  }
}

void TTimerThread::Execute(const std::stop_token& parada) {
  id_hilo_ = std::this_thread::get_id();
  // The poll does not see the stop token: the eventfd tells it.
  const std::stop_callback avisar(parada, [this] {
    if (aviso_fin_ >= 0) ::eventfd_write(aviso_fin_, 1);
  });
  const bool reloj_real = dynamic_cast<TRelojSistema*>(&reloj_) != nullptr;
  while (!parada.stop_requested()) {
    const int ms = FInterval.load();
    if (reloj_real) {
      EsperarHasta(parada, std::chrono::steady_clock::now() + milliseconds(ms));
    } else {
      DormirSimulado(parada, ms);
    }
    if (parada.stop_requested()) break;
    try {
      if (on_timer_) on_timer_();
    } catch (...) {
      // The thread never dies from a tick's error; the tick logs those it
      // knows (std::exception) itself, and has no other way to say more.
    }
  }
}
