// Where a symbols directory keeps what a report needs of a module (the layout of the build tree's
// build/<preset>/symbols and of the release's -symbols.zip):
//   .build-id/<2 hex digits>/<30 hex digits>.debug      the debug file, by build id
//   <file name>/<TimeDateStamp %08X><SizeOfImage %x>/<file name>   the stripped image
#pragma once

#include "crashreport/pe_image.h"

#include <cstdint>
#include <string>

namespace crashreport {

std::string DebugFilePath(const std::string& directory, const BuildId& id);

std::string ImagePath(const std::string& directory, const std::string& fileName,
                      std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);

// The file name of a module path as the process loaded it ("C:\app\launcher.exe" gives
// "launcher.exe").
std::string FileNameOf(const std::string& modulePath);

}  // namespace crashreport
