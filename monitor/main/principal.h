#pragma once
// The monitor's main window and its link to the service: the connection
// check, the command senders, the handling of the service's datagrams and the
// watchdog that checks again after a silence.
#include <QColor>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

#include "common/datos_red.h"
#include "common/reloj.h"
#include "monitor/config/config.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTableView;
class QTimer;
class QVBoxLayout;
class TAlmacenVisor;
class TEscuchaUDP;
class TFormVisor;
class TLectorServicio;
class TTablaTerminales;
class TListaContactos;
class TContactosVisibles;

// What the main window reads and probes through; the defaults are the real ones.
struct TEntornoVisor {
  TReloj* reloj = nullptr;  // nullptr: the system clock
  std::function<bool(const QString& servidor, int& motivo)> sonda;  // empty: ServicioResponde
  std::function<TDatosRed()> leer_datos_red;                        // empty: LeerDatosRed
  bool depuracion = false;                                          // ModoDepuracion
};

struct TEstado {
  bool servidor = false;
  bool servicio = false;
};

class TFormMain final : public QMainWindow, public TPrincipalConfig {
  Q_OBJECT
 public:
  static inline const QColor kVerde{0, 128, 0};
  static inline const QColor kRojo{255, 0, 0};

  TFormMain(TAlmacenVisor& almacen, TEntornoVisor entorno = {}, QWidget* padre = nullptr);
  ~TFormMain() override;

  // The configuration window, created hidden after this one; reached only
  // through what it offers the main window.
  void FijarConfig(TVentanaConfig* config) { config_ = config; }
  TVentanaConfig* Config() const { return config_; }

  // Controls.
  TEtiquetaEnlace* label_servidor;
  QLabel* label_estado_servidor;
  QLabel* label_servicio;
  QLabel* label_estado_servicio;
  QLabel* Label6;
  QLabel* label_codinst;
  QLabel* Label7;
  QLabel* label_nserie;
  QPlainTextEdit* memo;
  QFrame* Panel_derecha;
  QSplitter* Splitter1;
  // Between the terminals grid (above) and the call list.
  QSplitter* Splitter_contactos;
  // Over the call list when it cannot be read: what happened, in words.
  QLabel* aviso_contactos;
  TEtiquetaEnlace* label_config;
  QPushButton* BSalir;
  QTableView* terminales;
  QTableView* contactos;
  QSpinBox* horas;
  // Text that the calls shown must hold in their port, terminal or telephone.
  QLineEdit* filtro_contactos;
  QPushButton* BExportarContactos;
  // The calls of the last 24 hours as a chart (grafico_llamadas.h).
  QPushButton* BGraficoContactos;
  QTimer* TimerRefresco;

  // State of the link.
  TEstado estado;
  QString servidor;
  QString ruta;
  TEstadoServicio estado_servicio = TEstadoServicio::desconocido;
  QString version_servicio;
  TInstante hora_servicio{};
  TDatosRed datos_red;
  // The server's IPv4 address as resolved at the last connection check.
  QString ip_servidor;

  TTablaTerminales& Terminales() { return *tabla_terminales_; }
  TListaContactos& Contactos() { return *lista_contactos_; }
  // The attempt limit: the configuration window's max_intentos (10 without it).
  int LimiteIntentos() const;
  TFormVisor* Visor() const { return visor_; }
  // The application-wide background colour of hints set by the last check.
  QColor ColorHint() const { return color_hint_; }
  // Hint that the last check gave the four state labels (as the system's text).
  QString Hint() const { return hint_; }

  // The connection check.
  void ConectarServidorPublic() override;
  void TimerRefrescoTimer();
  void UDPUDPRead(const QString& remitente, const QByteArray& datos);

  void PedirEstado(const QString& server);
  void PedirConfig(const QString& server) override;
  void EnviarComando(const QString& server, const QString& texto) override;

  // Closing asked by the system (SIGTERM, end of session): no question; the
  // window's settings are saved as on a normal close, then the process ends.
  void CerrarSinPreguntar();
  // What closing does once agreed to: the watchdog stops, the window's
  // settings are saved.
  void FormClose();
  // The question FormCloseQuery asks, and its kind (question or warning).
  QString PreguntaCierre(int& tipo) const;

  // The call list (re-)read, or closed when it cannot be.
  void RefrescarContactos();
  void CerrarContactos();

  // Terminals grid: pointer and clicks on a cell (row and column of the model).
  void terminalesMouseMove(const QPoint& en_visor);
  void terminalesCellClick(int fila, int columna);
  // Call grid: the row under the pointer, its hint; the popup's item.
  void contactosMouseMove(const QPoint& en_visor);
  QString HintContactos() const { return hint_contactos_; }
  bool PopupMenu1Popup();  // whether "Reintentar envío al servidor" is enabled
  void Reintentarenvoalservidor1Click();
  // What the call grid holds (the list as filtered).
  const TContactosVisibles& ContactosVisibles() const { return *visibles_; }
  // The calls shown, as a CSV file chosen in a file dialog; to a given file.
  void ExportarContactosClick();
  void GraficoContactosClick();
  bool ExportarContactos(const QString& fichero, QString& error);

  // Brings the window to the front, restoring it when minimised (a second
  // start of the program asks for it).
  void Activar();

  void label_configClick();

  // TPrincipalConfig
  QString Servidor() const override { return servidor; }
  QString Ruta() const override { return ruta; }
  QString VersionServicio() const override { return version_servicio; }
  bool ServicioActivo() const override { return estado.servicio; }
  TEstadoServicio EstadoServicio() const override { return estado_servicio; }
  QString TextoEstadoServicio() const override;
  QColor ColorEstadoServicio() const override;
  QString IPPropia() const override { return QString::fromStdString(datos_red.IP); }
  void AnotarMemo(const QString& linea) override;
  void VerEventos(const QString& flujo) override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // The window's parts, built once by the constructor (construccion_ventana.cpp).
  void ConstruirIzquierda();
  QWidget* ConstruirCabecera(QWidget* padre);
  void ConstruirTerminales(QWidget* bloque, QVBoxLayout* columna);
  QHBoxLayout* ConstruirFilaContactos(QWidget* bloque);
  void ConstruirRejillaContactos(QWidget* bloque, QVBoxLayout* columna);
  void ConstruirMemo();
  QFrame* ConstruirPie(QWidget* padre);
  void ConectarControles();
  // The connection check's two cases; each returns the hint it leaves.
  QString SinServidor();
  QString SondearServidor(const QColor& texto_normal);
  void ResolverServidor();
  void FormCreate();
  void FijarHint(const QString& hint);
  void HabilitarRejillas(bool si);
  // A datagram from the service's address, its signature checked; false
  // (and said, when it is worth saying) when it does not count.
  bool DatagramaDelServicio(const QString& remitente, const QByteArray& recibidos, QByteArray& datos);
  // A state item of the service (code 0): version, state, database, serial.
  void ElementoServicio(const QString& clave, const QString& valor);
  void EstadoServicioRecibido(const QString& valor);
  void ColocarEtiquetasEstado();
  bool EnlacesLocales() const;
  void AbrirVisor();
  TReloj& Reloj() const;
  void AjustarColumnas();
  void AjustarColumnasContactos();
  int AltoTerminalesInicial() const;
  void MostrarAvisoContactos(const QString& error);
  void ContactosLeidos();
  void AplicarFiltroContactos();
  void OcultarAvisoContactos();
  // The notice over the call grid's rows, wherever the grid is.
  void ColocarAvisoContactos();

  TAlmacenVisor& almacen_;
  TEntornoVisor entorno_;
  // The service's datagrams checked against the key (made at the start).
  std::unique_ptr<TLectorServicio> lector_;
  // When the last command went: the service keeps sending its notices to a
  // monitor for ten minutes after its last signed command.
  TInstante ultima_orden_{};
  TVentanaConfig* config_ = nullptr;
  TFormVisor* visor_ = nullptr;
  TEscuchaUDP* UDP_;
  TTablaTerminales* tabla_terminales_;
  TListaContactos* lista_contactos_;
  TContactosVisibles* visibles_;
  QString hint_contactos_;
  QFrame* Panel_inferior_;
  QString hint_;
  QColor color_hint_;
  bool servidor_clicable_ = false;
  int alto_terminales_ = 0;  // stored height of the terminals' half; 0: none yet
  bool splitter_colocado_ = false;
};
