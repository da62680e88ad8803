// libFuzzer target: arbitrary bytes as the platform's answer to
// enviaLecturaGSM and as its service description. Either reader returns a
// value or raises EErrorSoap with a message fit for one log line; nothing
// else may escape. Build with clang and -DNIMBO_FUZZ=ON (see CMakeLists.txt);
// run for example  fuzz_respuesta_m2m -max_len=65536 -runs=500000 corpus/
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/WebServiceM2M/WebServiceM2M.h"

namespace {
void ComprobarMensaje(const EErrorSoap& e) {
  const std::string m = e.what();
  // The longest message: a prefix, 200 bytes of the peer's text and "...".
  if (m.empty() || m.size() > 400) abort();
  for (char c : m)
    if (static_cast<unsigned char>(c) < 0x20) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  const std::string d(reinterpret_cast<const char*>(datos), n);
  try {
    LeerResultadoEnviaLecturaGSM(d);
  } catch (const EErrorSoap& e) {
    ComprobarMensaje(e);
  }
  try {
    const std::string url = LeerPuntoFinalM2M(d);
    if (url.size() <= 8) abort();
  } catch (const EErrorSoap& e) {
    ComprobarMensaje(e);
  }
  return 0;
}
