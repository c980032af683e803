// The status poll: ten standard and Quectel AT queries through the modem link,
// and the parsers that turn their answers into a cellular_status_entry.
// Parsers take the whole answer text (echo, URCs and "OK" included).
#pragma once

#include "status/status_entry.h"

// Same contract as put_command of the modem link.
typedef int (*status_command_function)(const char *command, char *answer, int size, const char *timeout_class,
                                       const char *expect);

// AT+CGSN: the IMEI (14 to 17 digits), else empty.
void parse_imei(const char *answer, char *imei, size_t size);
// AT+CSQ: dBm (27.007 rssi: 0..31 -> -113..-51, 100..191 -> -116..-25), else status_unknown.
int parse_rssi(const char *answer);
// AT+CREG? / AT+CEREG?: the solicited <stat>, else status_unknown.
int parse_registration(const char *answer, const char *prefix);
// AT+COPS? (alphanumeric format): operator name and access technology (-1 none).
void parse_operator(const char *answer, char *name, size_t size, int *act);
// AT+CGATT?: 1 attached, 0 detached, status_unknown.
int parse_attach(const char *answer);
// AT+CPIN?: "READY", "SIM PIN", ..., "NOT INSERTED" for +CME ERROR 10, "ERROR"; empty without answer.
void parse_sim_status(const char *answer, char *status, size_t size);
// AT+QNWINFO: access technology text, operator code and band; empty without service.
void parse_network_info(const char *answer, cellular_status_entry &entry);
// AT+QTEMP: the hottest sensor in degrees Celsius, else status_unknown.
int parse_temperature(const char *answer);
// 27.007 <AcT> of +COPS as a network type text ("" when unknown).
const char *access_technology_text(int act);

// Runs the poll through send (put_command when null) and fills entry.
// Stops at the first command that cannot be written or is not answered in
// time, leaving the rest unknown. Returns the number of commands answered.
int poll_modem_status(cellular_status_entry &entry, status_command_function send);
