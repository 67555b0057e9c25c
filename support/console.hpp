// Console output (one write per call, control bytes made visible) and the console keys.
#pragma once

#include "support/short_string.hpp"

/// Writes S to standard output in one write; control bytes are shown as ^ and a letter.
void ConWrite(const ShortString& s);
/// S and CR LF joined inside 255 bytes, written with ConWrite.
void ConWriteLn(const ShortString& s);
/// Writes CR LF.
void ConNewLine();
/// True when a key is waiting; never waits.
bool ConKeyPressed();
/// Waits for one key. Extended keys (Alt+letter) give their scan code with extended true.
void ConReadKey(bool& extended, char& ch);
