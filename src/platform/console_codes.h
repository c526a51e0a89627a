// Every key code and escape sequence the console knows, in one place.
//
// Keys (bytes read from standard input; console_keys decodes them):
//   CR, LF                        char CR,  code 13 (Enter)
//   DEL (0x7F), BS (0x08)         char BS,  code 8 (Backspace)
//   TAB                           char TAB, code 9
//   ESC alone                     char ESC, code 27: no further byte within
//                                 kConsoleEscWaitMs, or one that starts no sequence
//   ESC [ D, ESC O D   code 37 Left       ESC [ C, ESC O C   code 39 Right
//   ESC [ A, ESC O A   code 38 Up         ESC [ B, ESC O B   code 40 Down
//   ESC [ H, ESC O H, ESC [ 1 ~, ESC [ 7 ~      code 36 Home
//   ESC [ F, ESC O F, ESC [ 4 ~, ESC [ 8 ~      code 35 End
//   ESC [ 2 ~  code 45 Insert          ESC [ 3 ~  code 46 Delete
//   ESC [ 5 ~  code 33 Page Up         ESC [ 6 ~  code 34 Page Down
//   ESC O P, Q, R, S and ESC [ P, Q, S          codes 112..115 (F1..F4; ESC [ R
//                                 is left out, it is the shape of a cursor report)
//   ESC [ [ A .. ESC [ [ E        codes 112..116 (F1..F5 of the Linux console)
//   ESC [ 15 ~, 17 ~ .. 21 ~, 23 ~, 24 ~        codes 116..123 (F5..F12)
//   ESC [ params final            modifier parameters (ESC [ 1 ; 5 D) do not change
//                                 the code; a sequence with intermediate bytes, an
//                                 unknown final or number, and the cursor report
//                                 ESC [ row ; column R give code 0, no character
//   Ctrl+A..Ctrl+Z (0x01..0x1A)   the control character, code of the letter (65..90)
//   other C0 bytes                the control character, code 0
//   printable characters          themselves (UTF-8 decoded): code of the letter for
//                                 a..z and A..Z, of the digit for 0..9, 32 for the
//                                 blank, 0 otherwise; a byte that cannot be UTF-8, a
//                                 truncated or overlong sequence and an encoded
//                                 surrogate are U+FFFD, code 0
//
// Output (written to standard output when it is a terminal):
//   ESC ] 0 ; title BEL           window title
//   ESC [ 6 n                     asks the cursor position (device status report);
//                                 the answer is ESC [ row ; column R (1-based)
//   ESC [ row ; column H          moves the cursor (1-based)
//   ESC [ n C, ESC [ n D          moves it n columns right, left (n >= 1)
//   ESC [ fg ; bg m               colours: fg 30..37 or 90..97, bg 40..47 or
//                                 100..107 (ANSI colour: bit 0 red, 1 green, 2 blue)
//   ESC [ 0 m                     the terminal's own colours (attribute 7)
#pragma once

#include <string_view>

// The classic virtual-key codes the key poll reports.
enum ConsoleKeyCode : int {
  kKeyNone = 0,
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyEnter = 13,
  kKeyEscape = 27,
  kKeySpace = 32,
  kKeyPageUp = 33,
  kKeyPageDown = 34,
  kKeyEnd = 35,
  kKeyHome = 36,
  kKeyLeft = 37,
  kKeyUp = 38,
  kKeyRight = 39,
  kKeyDown = 40,
  kKeyInsert = 45,
  kKeyDelete = 46,
  kKeyDigit0 = 48,   // '0'..'9' are 48..57
  kKeyLetterA = 65,  // 'A'..'Z' are 65..90
  kKeyF1 = 112,      // F1..F12 are 112..123
};

// How long a lone ESC (or any begun sequence) waits for its next byte, in milliseconds.
constexpr int kConsoleEscWaitMs = 30;

// Bytes of the sequences.
constexpr char kConsoleEsc = '\x1b';
constexpr char kConsoleCsiIntroducer = '[';  // ESC [ : control sequence
constexpr char kConsoleSs3Introducer = 'O';  // ESC O : single shift 3 (application-mode keys)
constexpr char kConsoleBel = '\x07';
constexpr std::string_view kConsoleCsi = "\x1b[";
constexpr std::string_view kConsoleTitleStart = "\x1b]0;";  // then the title, then BEL
constexpr std::string_view kConsoleCursorQuery = "\x1b[6n";
constexpr char kConsoleFinalCursorReport = 'R';
constexpr char kConsoleFinalCursorTo = 'H';
constexpr char kConsoleFinalForward = 'C';
constexpr char kConsoleFinalBack = 'D';
constexpr char kConsoleFinalColours = 'm';
constexpr std::string_view kConsoleDefaultColours = "\x1b[0m";

// A key sequence in its plain form: ESC [ final (parameters dropped),
// ESC [ number ~, ESC O final or ESC [ [ final.
struct ConsoleKeySequence {
  std::string_view bytes;
  int code;
};

inline constexpr ConsoleKeySequence kConsoleKeySequences[] = {
    {"\x1b[A", kKeyUp},       {"\x1bOA", kKeyUp},       {"\x1b[B", kKeyDown},      {"\x1bOB", kKeyDown},
    {"\x1b[C", kKeyRight},    {"\x1bOC", kKeyRight},    {"\x1b[D", kKeyLeft},      {"\x1bOD", kKeyLeft},
    {"\x1b[H", kKeyHome},     {"\x1bOH", kKeyHome},     {"\x1b[1~", kKeyHome},     {"\x1b[7~", kKeyHome},
    {"\x1b[F", kKeyEnd},      {"\x1bOF", kKeyEnd},      {"\x1b[4~", kKeyEnd},      {"\x1b[8~", kKeyEnd},
    {"\x1b[2~", kKeyInsert},  {"\x1b[3~", kKeyDelete},  {"\x1b[5~", kKeyPageUp},   {"\x1b[6~", kKeyPageDown},
    {"\x1bOP", kKeyF1},       {"\x1bOQ", kKeyF1 + 1},   {"\x1bOR", kKeyF1 + 2},    {"\x1bOS", kKeyF1 + 3},
    {"\x1b[P", kKeyF1},       {"\x1b[Q", kKeyF1 + 1},   {"\x1b[S", kKeyF1 + 3},    {"\x1b[[A", kKeyF1},
    {"\x1b[[B", kKeyF1 + 1},  {"\x1b[[C", kKeyF1 + 2},  {"\x1b[[D", kKeyF1 + 3},   {"\x1b[[E", kKeyF1 + 4},
    {"\x1b[15~", kKeyF1 + 4}, {"\x1b[17~", kKeyF1 + 5}, {"\x1b[18~", kKeyF1 + 6},  {"\x1b[19~", kKeyF1 + 7},
    {"\x1b[20~", kKeyF1 + 8}, {"\x1b[21~", kKeyF1 + 9}, {"\x1b[23~", kKeyF1 + 10}, {"\x1b[24~", kKeyF1 + 11},
};
