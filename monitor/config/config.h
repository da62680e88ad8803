#pragma once
// The configuration window: the server's name, the service's state and
// version, the four settings the monitor may change, start and stop of the
// service, reconnection of the terminals and the service's logs. Created
// hidden at start and shown modally from the main window.
#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "monitor/config/aplicar.h"
#include "monitor/config/control_servicio.h"
#include "monitor/funciones/datagramas.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QFrame;
class TAlmacenVisor;

// What the configuration window reads from and asks of the main window.
class TPrincipalConfig {
 public:
  virtual ~TPrincipalConfig() = default;
  virtual QString Servidor() const = 0;
  virtual QString Ruta() const = 0;
  virtual QString VersionServicio() const = 0;
  virtual bool ServicioActivo() const = 0;         // estado.servicio
  virtual TEstadoServicio EstadoServicio() const = 0;
  virtual QString TextoEstadoServicio() const = 0; // the main window's service label
  virtual QColor ColorEstadoServicio() const = 0;
  virtual QString IPPropia() const = 0;
  virtual void PedirConfig(const QString& servidor) = 0;
  virtual void EnviarComando(const QString& servidor, const QString& texto) = 0;
  virtual void AnotarMemo(const QString& linea) = 0;
  virtual void ConectarServidorPublic() = 0;
  // Opens the text viewer and asks the service for one event stream.
  virtual void VerEventos(const QString& flujo) = 0;
};

// What the main window reads from and sets in the configuration window: the
// main window reaches none of its controls.
class TVentanaConfig {
 public:
  virtual ~TVentanaConfig() = default;
  virtual bool Visible() const = 0;
  // Shows the window modally; true when it was closed with "Cerrar".
  virtual bool Mostrar() = 0;
  // The server's name as written in the window.
  virtual QString ServidorEscrito() const = 0;
  // The attempt limit as shown (max_intentos).
  virtual int MaxIntentos() const = 0;
  // The service's state as the window shows it; without a colour, the
  // colour stays.
  virtual void MostrarEstadoServicio(const QString& texto, std::optional<QColor> color = {}) = 0;
  virtual void MostrarVersionServicio(const QString& version) = 0;
  virtual void MostrarNumeroSerie(const QString& nserie) = 0;
  // The service's settings enabled while it runs; the two host-only links
  // (its logs and its settings file) only for a server that is this computer.
  virtual void HabilitarPanelServicio(bool iniciado, bool enlaces_locales) = 0;
  virtual void HabilitarEnlacesLocales(bool si) = 0;
  virtual void HabilitarEnlacesServicio(bool iniciado) = 0;
  virtual void LimpiarServicio() = 0;
  virtual bool FijarValorRecibido(const QString& clave, const QString& valor) = 0;
  virtual void OlvidarRecibidos() = 0;
  virtual TValoresConfig ValoresActuales() const = 0;
  virtual TValoresConfig ValoresRecibidos() const = 0;
};

// A label that acts as a link: clicked() when pressed while enabled.
class TEtiquetaEnlace final : public QLabel {
  Q_OBJECT
 public:
  explicit TEtiquetaEnlace(const QString& texto, QWidget* padre, const QColor& color = QColor(0, 0, 255));
  void FijarClicable(bool si);
  bool Clicable() const { return clicable_; }
 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Pintar();
  QColor color_;
  bool clicable_ = true;
};

// A label whose text colour is set and read as one value.
void FijarColorTexto(QWidget* w, const QColor& c);
QColor ColorTexto(const QWidget* w);

class TFormConfig final : public QDialog, public TVentanaConfig {
  Q_OBJECT
 public:
  TFormConfig(TPrincipalConfig& principal, TAlmacenVisor& almacen, QWidget* padre);

  QLabel* Label4;
  QLabel* Label_serv;
  QLineEdit* servidor;
  QLabel* Label_clave;
  QLineEdit* clave_servicio;  // the service's command key, 64 hexadecimal digits
  QLabel* label_version_servicio;
  QFrame* Panel_config_servicio;
  QLabel* Label1;
  QLabel* label_servicio;
  TEtiquetaEnlace* label_iniciar_serv;
  TEtiquetaEnlace* label_detener_serv;
  QLabel* Label9;
  QLineEdit* nserie;
  QLabel* Label5;
  QLineEdit* email_alertas;
  QLabel* Label6;
  QLineEdit* puertos_excluir;
  TEtiquetaEnlace* label_reset_terminales;
  QLabel* Label25;
  QSpinBox* max_intentos;
  TEtiquetaEnlace* Label7;
  TEtiquetaEnlace* Label8;
  TEtiquetaEnlace* label_ficheros_log;
  TEtiquetaEnlace* label_ini_serv;
  QFrame* Panel_no_servidor;
  QPushButton* BUsarLocal;
  QPushButton* BCerrar;
  // Moves while a start or stop of the service is under way.
  QProgressBar* ocupado_servicio;

  // Position of max_intentos last reported by the service.
  int max_intentos_recibido = 0;

  // TVentanaConfig
  bool Visible() const override { return isVisible(); }
  bool Mostrar() override;
  QString ServidorEscrito() const override;
  int MaxIntentos() const override;
  void MostrarEstadoServicio(const QString& texto, std::optional<QColor> color = {}) override;
  void MostrarVersionServicio(const QString& version) override;
  void MostrarNumeroSerie(const QString& valor) override;
  void HabilitarPanelServicio(bool iniciado, bool enlaces_locales) override;
  void HabilitarEnlacesLocales(bool si) override;
  // Clears the version label and the three text settings (service not running).
  void LimpiarServicio() override;
  // Sets the control named by a configuration item's key; false when no
  // control has that name.
  bool FijarValorRecibido(const QString& clave, const QString& valor) override;
  // Forgets the last reported values (server changed).
  void OlvidarRecibidos() override;
  // The four settings as shown, and as the service last reported them.
  TValoresConfig ValoresActuales() const override;
  TValoresConfig ValoresRecibidos() const override;

  // Side effects, replaceable by tests: start and stop of the service, the
  // opening of a folder or file, the reconnection's pause.
  void FijarControl(std::unique_ptr<TControlServicio> control);
  // A start or stop of the service is under way.
  bool Ocupado() const { return ocupado_; }
  // "iniciar" and "detener" as the service's state has them. While a start or
  // stop is under way they stay as the request left it (both disabled: one
  // request at a time); the last state given then applies when it ends.
  void HabilitarEnlacesServicio(bool iniciado) override;
  std::function<bool(const QUrl&)> abrir_url;
  std::function<void(std::chrono::milliseconds)> pausar;

  void label_iniciar_servClick();
  void label_detener_servClick();
  void label_reset_terminalesClick();
  void label_ficheros_logClick();
  void label_ini_servClick();
  // The service's folder on this computer: the folder of the database path
  // the service announced, with a trailing "/" (its settings file lies
  // there; its logs too, or in /var/log for the package).
  QString CarpetaServicio() const;

 public slots:
  // Escape or the close box: not while a start or stop is under way.
  void reject() override;
  void FormShow();
  void BUsarLocalClick();
  void BCerrarClick();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void ConstruirPanelServicio();
  void ConstruirPanelNoServidor();
  void ConectarControles();
  void FormClose();
  void IniciarODetener(bool iniciar);
  void MostrarOcupado(bool si);
  bool ocupado_ = false;
  // The state given to HabilitarEnlacesServicio while ocupado_, if any.
  std::optional<bool> iniciado_pendiente_;
  TPrincipalConfig& principal_;
  std::unique_ptr<TControlServicio> control_;
  TAlmacenVisor& almacen_;
};
