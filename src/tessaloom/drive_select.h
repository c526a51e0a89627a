// Drive selection: which drive the dump reads from.
//
// The drive comes from the one argument (argv[1..] as the shell split them)
// or, without arguments, from a prompt that takes one lower-case letter; either
// way it must name a CD-ROM-type drive of the drive table. Every outcome is
// printed on the console and logged (module "") before SelectDrive returns.
// Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// 1 with the drive text (the argument as received, or the typed letter), or 0
// when the session is to go to its common end.
int SelectDrive(const std::vector<std::u16string>& arguments, std::u16string* driveText);
// True when the first character of `text` names an existing CD-ROM-type drive.
bool IsOpticalDrive(std::u16string_view text);
