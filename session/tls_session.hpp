// TLS in a session: the control connection's handshake (after AUTH, or at once on the
// implicit port), the refusals of clear text when TLS is required, and the protection of a
// transfer's data connection under PROT P.
#pragma once

#include "platform/datasock.hpp"
#include "session/session_context.hpp"

/// The server handshake on the control connection within the data timeout; writes the usage
/// line naming protocol and cipher. On failure writes the line with the reason, releases
/// the slot (the session ends without another word) and returns false.
bool StartControlTls(SessionSlot& slot, TControlConnection& conn, const TSessionSettings& settings);

/// The 530 line of a login that TLS is required for.
void ReplyTlsRequired(TControlConnection& conn);

/// With TLS required: true, after the 521 line, when the transfer command would move data in
/// clear text. Only a guest that may stay in clear text is exempt.
bool RefuseClearData(TSessionContext& ctx);

/// Under PROT P, after the 150 line: the TLS handshake on the transfer's data connection,
/// which must resume the control connection's session. False, with the stream closed and the
/// 522 line (no resumption) or the 425 line (any other failure) sent, when it did not succeed.
bool ProtectDataStream(TSessionContext& ctx, plat::TDataStream& stream);
