// The operator's console: prompts and answers, and the rule for reading one
// answer.
#ifndef EGRESS_FRONTEND_CONSOLE_H_
#define EGRESS_FRONTEND_CONSOLE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace frontend {

// Standard input, output and error of the process. Abstract so tests can
// drive the front end with a scripted console.
class Console {
 public:
  virtual ~Console();

  // The next byte of standard input, or -1 once input has ended; after the
  // first -1 every later call returns -1 too (a terminal's end-of-file is
  // not undone by more typing).
  virtual int ReadByte() = 0;
  // Writes to standard output at once (prompts carry no line end).
  virtual void Write(std::string_view text) = 0;
  // Writes to standard error at once (the option parser's messages and the
  // usage listing; log lines go through base::Log).
  virtual void WriteError(std::string_view text) = 0;
  // Stops (false) or restores (true) the echo of typed input where the
  // console allows it; elsewhere does nothing. While echo is off the line end
  // is still shown, so output after a hidden answer starts on a new line.
  virtual void SetEcho(bool on) = 0;
  // Whether standard error is a terminal, where a status line can be kept
  // below the log.
  virtual bool ErrorIsTerminal() { return false; }
};

// The console of this process: standard input, output and error, with one
// implementation per system (console_posix.cc: file descriptors 0, 1 and 2
// and termios; console_windows.cc: the console's own modes, input read as
// UTF-16 and handed on as UTF-8).
class RealConsole : public Console {
 public:
  RealConsole();
  ~RealConsole() override;  // restores the echo, and any console mode, if changed

  int ReadByte() override;
  void Write(std::string_view text) override;
  void WriteError(std::string_view text) override;
  void SetEcho(bool on) override;
  bool ErrorIsTerminal() override;

 private:
  bool ended_ = false;
  bool echo_off_ = false;
  // Input read ahead of the caller (a Windows console gives a whole line at
  // once) and how much of it has been handed out.
  std::string pending_;
  size_t pending_at_ = 0;
};

// The read errors of ReadAnswer.
extern const base::Error ErrUnexpectedEOF;      // "unexpected EOF"
extern const base::Error ErrUnexpectedNewline;  // "unexpected newline"
extern const base::Error ErrExpectedNewline;    // "expected newline"

// Reads one answer, a single word, from one line of |console| into |*answer|:
//   - blanks (white space other than the line feed; a carriage return counts
//     as a blank, so CRLF ends a line) are skipped;
//   - input ended before a word: ErrUnexpectedEOF, |*answer| unchanged;
//   - the line ends before a word: ErrUnexpectedNewline, |*answer| unchanged;
//   - otherwise the word is stored, and anything but blanks after it on the
//     line gives ErrExpectedNewline (the word stays stored).
// The whole line is always consumed, so a rejected rest of line never
// becomes the next answer.
base::Error ReadAnswer(Console& console, std::string* answer);

}  // namespace frontend

#endif  // EGRESS_FRONTEND_CONSOLE_H_
