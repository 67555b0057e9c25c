// ABOR and STAT (with the extensions on): the control connection read while a transfer
// command runs, so that ABOR ends the transfer and STAT tells how far it has come while every
// other line waits, in order, for the command loop; and their answers when no transfer runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/datasock.hpp"
#include "session/control.hpp"
#include "session/slot.hpp"

struct TSessionContext;

/// The control connection during a transfer command. What arrives is read ahead into the
/// connection's pending bytes, each line cut to the 255 bytes the line reader keeps of it. An
/// ABOR line asks for the end of the transfer, a STAT line is answered at once with the bytes
/// moved so far; both leave the queue. Every other line stays in its place, for the command
/// loop to read once the command is over, in the order it came. At most kQueueLimit bytes are
/// held: beyond that a client's bytes wait in the system's buffers, as they do without a watch.
class TTransferWatch final : public plat::TDataWatch
{
public:
    static constexpr std::size_t kQueueLimit = 64 * 1024;

    TTransferWatch(TControlConnection& conn, SessionSlot& slot) : conn_(conn), slot_(slot) {}

    /// Before a transfer command: nothing moved or asked yet, and the lines that are pending
    /// or still to come are looked at from here on.
    void Begin();
    /// After it: the watch rests. An ABOR that ended the command gets its 226 line now, after
    /// the command's own 426.
    void Finish();

    const plat::TSocket* WaitSocket() const override;
    bool Look() override;

private:
    /// Reads what is waiting, without waiting, up to the queue limit.
    void TakeIn();
    /// Answers the ABOR and STAT lines among the complete lines not looked at yet and takes
    /// them out of the queue; stops at an ABOR.
    void Answer();

    TControlConnection& conn_;
    SessionSlot& slot_;
    bool watching_ = false;
    std::size_t looked_ = 0; // the pending bytes before this hold no ABOR or STAT line
};

/// The reply of a transfer command whose data connection did not open: 426 when the client's
/// ABOR ended the wait for it, 425 otherwise; nothing once the session is being ended.
void ReplyNoDataConnection(TSessionContext& ctx);

/// Appends bytes to pending, each line cut to the first 255 bytes that the line reader keeps
/// of it (the rest up to its line end is dropped): a line that never ends cannot grow the
/// queue. A line already pending longer than that is left as it is.
void AppendCutLines(std::string& pending, std::string_view bytes);
