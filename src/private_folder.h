// Windows: the folder of platform::make_private_folder, without Python, so that a test program
// of the Windows build (tests/windows/private_folder_check.cc) checks the very descriptor the
// modules apply. Wine keeps no descriptor given to CreateDirectory (it keeps Unix mode bits
// only), so the folder read back there cannot show it.
#pragma once

#include <windows.h>

namespace platform {

// A security descriptor holding a protected access list (nothing inherited from the parent)
// with one entry: the current user, every right, inherited by what the folder will hold. The
// descriptor points into the access list beside it: the object is never copied.
struct PrivateFolderAccess {
  SECURITY_DESCRIPTOR descriptor;
  alignas(ACL) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];

  PrivateFolderAccess() = default;
  PrivateFolderAccess(const PrivateFolderAccess&) = delete;
  PrivateFolderAccess& operator=(const PrivateFolderAccess&) = delete;
};

// Fills `access` for the user of the process's token: ERROR_SUCCESS, or Windows' error.
DWORD private_folder_access(PrivateFolderAccess& access);

// Makes the folder `path` (ANSI code page) with that descriptor, given at creation:
// ERROR_SUCCESS, ERROR_ALREADY_EXISTS, or Windows' error.
DWORD create_private_folder(const char* path);

}  // namespace platform
