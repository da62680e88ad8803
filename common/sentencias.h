#pragma once
// Statements on the call records that the monitor runs against the service's
// database. Values travel as bound parameters (Qt's named placeholders).
// The texts keep the line breaks the monitor has always sent.

// The calls of the last hours, newest first. :h is minus the hours shown.
inline constexpr const char* kSqlContactosRecientes =
    "select id, idweb, fh, puerto, ter, tel, web, intentos\r\n"
    "from contactos\r\n"
    "where fh > dateadd(:h hour to current_timestamp)\r\n"
    "order by fh desc\r\n";

// The newest call of each port within the same hours, for the terminals
// grid: the same range of FH as the list, so it reads what the list reads.
inline constexpr const char* kSqlUltimasLlamadas =
    "select puerto, max(fh)\r\n"
    "from contactos\r\n"
    "where fh > dateadd(:h hour to current_timestamp)\r\n"
    "group by puerto\r\n";

// One more upload attempt for an exhausted record: :intentos is the attempt
// limit minus one, :id the record.
inline constexpr const char* kSqlReintentarEnvio =
    "update contactos set intentos = :intentos where id = :id";
