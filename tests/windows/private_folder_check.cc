// The access rules of trust = system's private folder (src/private_folder.h), read with
// Windows' own calls: the descriptor that the modules give CreateDirectory, entry by entry, and
// the folder made with it, read back. Wine keeps only Unix mode bits of a folder's
// descriptor (it shows SYSTEM and the owner, and Everyone where others may read), so on wine
// the folder read back shows only that no one else was let in; the descriptor itself shows
// the rest. Prints each failure, what was expected and what was found; exit status 0 only if
// all hold.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>

#include "check.h"
#include "private_folder.h"

namespace {

using checks::check;
using checks::failures;

// The descriptor's access list in SDDL, to show beside a failure.
void show(const char* what, PSECURITY_DESCRIPTOR descriptor) {
  char* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    std::printf("%s: %s\n", what, text);
    LocalFree(text);
  }
}

bool is_system(PSID sid) {
  alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  return CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size) && EqualSid(sid, system);
}

// The descriptor the modules apply: protected, one entry allowing the user every right,
// inherited by what the folder holds and itself inherited from nothing.
void check_descriptor(PSID user) {
  platform::PrivateFolderAccess access;
  const DWORD error = platform::private_folder_access(access);
  check(error == ERROR_SUCCESS, "private_folder_access failed with Windows error %lu", error);
  if (error != ERROR_SUCCESS) return;
  PSECURITY_DESCRIPTOR descriptor = &access.descriptor;
  show("descriptor", descriptor);
  check(IsValidSecurityDescriptor(descriptor), "the descriptor is not valid");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  check(control & SE_DACL_PRESENT, "the descriptor has no access list (control 0x%04x)", control);
  check(control & SE_DACL_PROTECTED,
        "the access list is not protected: the parent's entries would be inherited (control 0x%04x, "
        "SE_DACL_PROTECTED 0x%04x missing)",
        control, SE_DACL_PROTECTED);
  check(!(control & SE_DACL_DEFAULTED), "the access list is marked defaulted (control 0x%04x)", control);
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || !acl) {
    check(false, "no access list to read (a null one would let everyone in)");
    return;
  }
  check(IsValidAcl(acl), "the access list is not valid");
  check(acl->AceCount == 1, "the access list has %u entries, not one for the user alone", acl->AceCount);
  for (WORD index = 0; index < acl->AceCount; ++index) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(acl, index, reinterpret_cast<void**>(&header))) {
      check(false, "entry %u cannot be read", index);
      continue;
    }
    check(header->AceType == ACCESS_ALLOWED_ACE_TYPE, "entry %u is of type %u, not allowing (%u)", index,
          header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    check(EqualSid(sid, user), "entry %u is for someone other than the current user", index);
    check(ace->Mask == FILE_ALL_ACCESS, "entry %u allows 0x%08lx, not every right (0x%08lx)", index, ace->Mask,
          static_cast<unsigned long>(FILE_ALL_ACCESS));
    const BYTE flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    check(header->AceFlags == flags,
          "entry %u has flags 0x%02x, not 0x%02x (passed on to files and folders, applying to the folder "
          "itself, inherited from nothing)",
          index, header->AceFlags, flags);
  }
}

// The folder made with that descriptor, read back: none but the user (and SYSTEM, which wine
// always shows) may enter it. A folder made without the descriptor shows Everyone under wine.
void check_folder(PSID user) {
  char folder[MAX_PATH + 64];
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  check(length > 0 && length < MAX_PATH, "no temporary folder (Windows error %lu)", GetLastError());
  if (length == 0 || length >= MAX_PATH) return;
  std::snprintf(folder + length, sizeof folder - length, "vadro-private-check-%lu", GetCurrentProcessId());
  const DWORD made = platform::create_private_folder(folder);
  check(made == ERROR_SUCCESS, "create_private_folder(%s) failed with Windows error %lu", folder, made);
  if (made != ERROR_SUCCESS) return;
  const DWORD again = platform::create_private_folder(folder);
  check(again == ERROR_ALREADY_EXISTS, "making %s again gave Windows error %lu, not ERROR_ALREADY_EXISTS (%lu)",
        folder, again, static_cast<unsigned long>(ERROR_ALREADY_EXISTS));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ACL* acl = nullptr;
  const DWORD read = GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                           nullptr, &descriptor);
  check(read == ERROR_SUCCESS, "the folder's descriptor cannot be read (Windows error %lu)", read);
  if (read == ERROR_SUCCESS) {
    show("folder read back", descriptor);
    check(acl != nullptr, "the folder has a null access list: everyone may enter");
    for (WORD index = 0; acl && index < acl->AceCount; ++index) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(acl, index, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        continue;
      }
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
      check(EqualSid(sid, user) || is_system(sid), "the folder read back lets in someone other than the user (entry %u)",
            index);
    }
    LocalFree(descriptor);
  }
  RemoveDirectoryA(folder);
}

}  // namespace

int main() {
  // The current user, as Windows names the process's owner.
  HANDLE token = nullptr;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    std::printf("FAIL: the process's user cannot be read (Windows error %lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  check_descriptor(user);
  check_folder(user);
  if (failures) {
    std::printf("private folder: %d checks failed\n", failures);
    return 1;
  }
  std::printf("private folder: the descriptor is protected, with one entry for the user alone; no one else may enter the folder made with it\n");
  return 0;
}
