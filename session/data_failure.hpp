// The replies by which a data transfer fails (425, 426, 451), each counted as it is sent.
#pragma once

#include "session/control.hpp"
#include "session/replies.hpp"
#include "support/metrics.hpp"

/// Sends the reply table's line of the failure and counts it.
inline void ReplyDataFailure(TControlConnection& conn, TDataFailure failure)
{
    CountDataFailure(failure);
    switch (failure)
    {
    case df425:
        SendReplyLine(conn, ReplyEntry(425));
        break;
    case df426:
        SendReplyLine(conn, ReplyEntry(426));
        break;
    case df451:
    case dfCount:
        SendReplyLine(conn, ReplyEntry(451));
        break;
    }
}
