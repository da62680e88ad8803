#pragma once
// One handled call, as it travels from the modem that hung it up, through the
// journal, into its row of CONTACTOS. Two of its fields are phone numbers of
// the same shape (the caller's and the SIM's), and the journal line and the
// insert each list them in their own order: the record is filled field by
// field by name (TLlamada{.puerto = ..., .telefono = ...}), never by position.
// Every field has its default written out, so that a call named by the
// fields known so far leaves the rest empty without a warning.
#include <string>

struct TLlamada {
  // The modem's port name as the operator knows it ("COM3"). Column PUERTO.
  std::string puerto = {};
  // The caller's number as AT+CLCC gave it; empty when withheld or when the
  // modem did not say. Column TEL.
  std::string telefono = {};
  // This terminal's own number, read from its SIM; empty when the SIM does
  // not carry one. Column TER.
  std::string terminal = {};
  // Its entry in the journal (first time it was kept, process, sequence);
  // empty while none is written, or when none could be.
  std::string clave = {};
  // Local moment of the call, "d.m.yyyy HH:nn:ss.zzz", fixed when it is
  // written down before the hang-up; empty: the insert takes its own. Column FH.
  std::string fh = {};
  // Offset of that local time from UTC in whole hours (DiferenciaUTC). Column UTC.
  int utc = 0;
};
