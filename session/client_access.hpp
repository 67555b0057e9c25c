// Admission at login: the access rules asked about the session's client, and the session's
// drive and first directory taken from the first share the user may read.
#pragma once

#include <cstdint>

#include "session/slot.hpp"

/// The access rules of vuskd.cfg for the session's login: the client's address and host name,
/// the account in User and the guest's e-mail address. A rule's welcome action sets the slot's
/// MessageFile. kRulesDenied (1) or kRulesNotDenied (0).
std::uint8_t CheckAccessRules(SessionSlot& slot);

/// The admission step of PASS once the password has been taken: empties CurrentDir, asks the
/// access rules (a refusal is logged "Client access not allowed (EC:1).") and makes the first
/// live share the user may read the session's drive and current directory. False when the rules refuse or the user may read no share.
bool CheckClientAccess(SessionSlot& slot);
