// What the receiver answers, as the player's program reads it: compact JSON, one "id" or
// one "error" in Traditional Chinese (at most 199 bytes, no quote or backslash), each
// telling the player what to do.
#pragma once

#include <string>
#include <string_view>

namespace receiver::replies {

inline const char* const kNotAReport = "回報內容格式不符，請到官網下載最新版 Corvantis 再測一次";
inline const char* const kTooLarge = "回報內容太大，請到官網下載最新版 Corvantis 再測一次";
inline const char* const kTooOften = "同一個網路送出太多回報，請過幾分鐘再執行一次";
inline const char* const kCannotStore = "伺服器暫時無法保存回報，請稍後再執行一次，或把存好的檔案交給管理員";
inline const char* const kNoSuchPath = "找不到這個網址，請檢查 quillop.ini 的 UploadUrl";
inline const char* const kWrongMethod = "不支援這種請求，請檢查 quillop.ini 的 UploadUrl";
inline const char* const kHeadersTooLarge = "請求標頭太大，請檢查網路或代理伺服器設定後再試一次";
inline const char* const kTooSlow = "傳送太慢而逾時，請確認網路穩定後再執行一次";
inline const char* const kNeedToken = "需要管理員權杖";
inline const char* const kNoSuchReceipt = "找不到這個回條編號，請確認編號是否正確";
inline const char* const kBadQuery = "查詢條件格式不符，請檢查參數";
inline const char* const kBusy = "伺服器忙碌中，請稍後再試";
inline const char* const kMalformed = "請求格式不符，請檢查網路或代理伺服器設定後再試一次";

// GET /healthz's reasons, for the administrators.
inline const char* const kHealthCommitFailing = "最近一次保存回報失敗，儲存區現在無法寫入";
inline const char* const kHealthUnreadable = "儲存區無法讀取";
inline const char* const kHealthSlow = "儲存區沒有及時回應";

// Each made in one allocation.
inline std::string wrapped(std::string_view before, std::string_view text, std::string_view after) {
    std::string out;
    out.reserve(before.size() + text.size() + after.size());
    out.append(before).append(text).append(after);
    return out;
}
inline std::string error(const char* text) { return wrapped("{\"error\":\"", text, "\"}"); }
inline std::string receipt(const std::string& id) { return wrapped("{\"id\":\"", id, "\"}"); }

}  // namespace receiver::replies
