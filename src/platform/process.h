// The process's own command line and standard streams, as a program's main
// takes them over.
//
// ProcessArguments gives the arguments (argv[0] included) as UTF-8 text, the
// form the rest of the program reads them in. On POSIX they are argv's bytes
// as the shell split them, a name that is not UTF-8 included (the name
// conversion of text.h reads such bytes one to one). ProcessStandardBinary
// makes the C library's standard input, output and error pass bytes as they
// are; on POSIX they always do, so it does nothing there.
//
// On Windows (windows/process.cc) argv is in the ANSI code page, which loses
// every character outside it (a name in Greek, CJK or emoji under a Western
// code page), so the arguments come from the wide command line
// (GetCommandLineW split by CommandLineToArgvW, the system's own rules for
// quotes and backslashes), each turned into UTF-8; argv is used only when
// that fails. ProcessStandardBinary sets the three streams to binary mode
// (_setmode, _O_BINARY): in the default text mode the C library writes "\n"
// as CR LF and ends reading at a Ctrl+Z, so an entry's data written to
// standard output, or a file read from standard input, would change.
// Lines then end in LF alone, as the tool's output does on POSIX.
#pragma once

#include <string>
#include <vector>

// The arguments argv[0..argc-1] as UTF-8.
std::vector<std::string> ProcessArguments(int argc, char** argv);
// Standard input, output and error in binary mode. Call it before the first
// read or write of the C library's streams.
void ProcessStandardBinary();
// A file's path as a command line gives it (UTF-8), in the form an entry
// name is made from: folders separated by '/'. On POSIX the path as it is,
// since '\' is a character of a name there. On Windows '\' separates folders
// and no name holds it, so it becomes '/', and a drive ("C:") in front goes,
// as no part of a name: "C:\data\a.txt" gives "/data/a.txt", "dir\b.txt"
// gives "dir/b.txt".
std::string ProcessPathAsEntryName(const std::string& path);
