// Client text made safe to show: every control byte written as visible characters, so that
// nothing a client sends can drive the operator's terminal or forge a line of the usage log.
#pragma once

#include <string>
#include <string_view>

/// Appends text to out with control bytes made visible: C0 bytes as ^ and a letter (ESC as ^[),
/// DEL as ^?, a C1 control in UTF-8 form as ^[ and its 7-bit letter (U+009B as ^[[), and any
/// other byte 0x80-0x9F that is not part of a well-formed UTF-8 letter as <XX> in hex digits.
/// Letters in UTF-8 and the bytes 0xA0-0xFF pass unchanged.
void AppendVisible(std::string& out, std::string_view text);

/// AppendVisible into a new string.
std::string VisibleText(std::string_view text);
