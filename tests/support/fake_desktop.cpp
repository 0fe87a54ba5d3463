/*
 * Answers the folder lookup from fakeDesktop; out is emptied before the present check, so a
 * failure never leaves old text.
 */
#include "support/fake_desktop.h"

#include "common/text.h"

FakeDesktop fakeDesktop;

bool desktopFolder(char16_t* out, int capacity) {
    fakeDesktop.lookups++;
    if (fakeDesktop.calls != nullptr) *fakeDesktop.calls += "desktop;";
    if (capacity > 0) out[0] = 0;
    if (!fakeDesktop.present) return false;
    copyText16(out, (size_t)capacity, fakeDesktop.path.c_str());
    return true;
}
