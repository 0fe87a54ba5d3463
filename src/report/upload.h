// Delivery of the report: one POST with at most two attempts, and the reply's fields.
#pragma once
#include <stdint.h>

// Returns the HTTP status, or 0 with the reason in message. reply always ends up
// terminated (at most replySize - 1 bytes of the body).
int uploadReport(const char16_t* url, const char* body, char* reply, int replySize,
                 char16_t* message, int messageCapacity);
// Finds "name":" in reply and copies the value up to the next quote (cut to outSize - 1
// bytes); false, out untouched, when the pattern or the closing quote is missing.
bool findReplyField(const char* reply, const char* name, char* out, int outSize);
// Prints the sending line, uploads, prints the outcome; true when delivered.
bool deliverReport(const char16_t* uploadUrl, const char* reportText);
// The receive time-out of every upload attempt, in milliseconds (15000). Only tests
// change it, so that a server that never answers costs them a second, not fifteen.
void setUploadReceiveTimeout(uint32_t ms);
// The connect time-out likewise (10000); only tests change it.
void setUploadConnectTimeout(uint32_t ms);
