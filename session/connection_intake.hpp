// What a client's address earns it before and after its greeting: the PROXY header that names
// the client behind a load balancer, admission by bans and by the sessions per address, and
// failed logins counted against the address.
#pragma once

#include "session/address_guard.hpp"
#include "session/control.hpp"
#include "session/session_context.hpp"
#include "session/slot.hpp"

/// Runs on the session's thread before any console or log line of the connection. With the
/// PROXY protocol on, takes the header (exactly its bytes, within the settings' time) from a
/// listed peer and makes the client it names the slot's client address (DataAddress); then
/// asks the guard, when there is one, to admit that address, and lease holds its place. True
/// when the session goes on to its greeting; false when the connection has been refused (with
/// its console and log lines, and the 421 line for a banned address or one at its limit) and
/// ended, or the session was ended meanwhile.
bool AdmitConnection(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings,
                     TAddressLease& lease);

/// A PASS that named an unknown user or gave a wrong password, counted against the client's
/// address; the failure that starts a ban is told on the console and in the usage log.
void NoteFailedLogin(SessionSlot& slot, TControlConnection& link, const TSessionSettings& settings);
