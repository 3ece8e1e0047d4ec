// The C ABI: each export forwards to the library-wide link. Nothing here may
// throw; the functions behind it do not allocate or throw.
#include "adq32.h"
#include "conversion.h"
#include "link.h"
#include "scanning.h"
#include "scantime.h"
#include "settings.h"
#include "signon.h"
#include "the_link.h"

using adq::TheLink;

extern "C" {

ADQ32_API int16_t SignOn(DeviceBlock* block) { return adq::SignOn(TheLink(), block); }
ADQ32_API int16_t CloseDevice(void) { return adq::CloseDevice(TheLink()); }
// Gives kNoPort (-1) when the current slot is empty or CurrentPort lies outside the table; a null
// pointer is ignored.
ADQ32_API void GetComHandle(int32_t* handle) { TheLink().GetComHandle(handle); }
// Only overwrites the current port's slot: the handle that was there is not closed, and bytes
// buffered from it are dropped once the link next looks at its receive buffer.
ADQ32_API void SetComHandle(int32_t handle) { TheLink().SetComHandle(handle); }

ADQ32_API int16_t SetChanCode(DeviceBlock* block) { return adq::SetChanCode(TheLink(), block); }
ADQ32_API int16_t SetDigOut(int32_t value) { return adq::SetDigOut(TheLink(), value); }
ADQ32_API int16_t SetFilter(int32_t code) { return adq::SetFilter(TheLink(), code); }
ADQ32_API int16_t RemoteAvg(DeviceBlock* block) { return adq::RemoteAvg(TheLink(), block); }
ADQ32_API int16_t SendADMode(DeviceBlock* block) { return adq::SendADMode(TheLink(), block); }
ADQ32_API int16_t GetDigIn(DeviceBlock* block) { return adq::GetDigIn(TheLink(), block); }
ADQ32_API int16_t GetVer(DeviceBlock* block) { return adq::GetVer(TheLink(), block); }
ADQ32_API int16_t GetCheckSum(void) { return adq::GetCheckSum(TheLink()); }
ADQ32_API int16_t GotoSleep(void) { return adq::GotoSleep(TheLink()); }
ADQ32_API int16_t WriteCntr(DeviceBlock* block, int32_t counter, int32_t count) {
    return adq::WriteCntr(TheLink(), block, counter, count);
}
ADQ32_API void FilterDelay(int32_t filter) { adq::FilterDelay(TheLink(), filter); }

// On failure returns 0 and leaves Counts and Millivolts as they were; ErrorCode then holds a
// no-reply or short-word code, or the wrong echo byte itself.
ADQ32_API int16_t GetConversion(DeviceBlock* block) { return adq::GetConversion(TheLink(), block); }
// The result is in millivolts: 32768 counts at word length 2 and polarity 0 give about 2500, and a
// nonzero polarity turns that into about 0. Without adq:: the call would find this export and
// recurse, since no argument is of an adq type.
ADQ32_API double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity) {
    return adq::Counts2Volts(counts, wordLength, polarity);
}
// A failure returns 0 without setting ErrorCode.
ADQ32_API int16_t OffsetCal(DeviceBlock* block) { return adq::OffsetCal(TheLink(), block); }
ADQ32_API int16_t FullScaleCal(DeviceBlock* block) { return adq::FullScaleCal(TheLink(), block); }
// Each calibration frame gets a fixed 2 seconds, whatever ReplyTimeout says. After a 0 the block's
// Gain may have been left at 1.
ADQ32_API int16_t SysCal(DeviceBlock* block) { return adq::SysCal(TheLink(), block); }

ADQ32_API int16_t StartScanning(DeviceBlock* block) { return adq::StartScanning(TheLink(), block); }
ADQ32_API int16_t GetOneScan(DeviceBlock* block, int32_t* buffer) {
    return adq::GetOneScan(TheLink(), block, buffer);
}
ADQ32_API void Gconv(DeviceBlock* block, int32_t* buffer) { adq::Gconv(TheLink(), block, buffer); }
ADQ32_API void RemoveFromBuffer(int32_t count, int32_t* buffer) {
    adq::RemoveFromBuffer(TheLink(), count, buffer);
}
ADQ32_API int16_t StopScanning(DeviceBlock* block) { return adq::StopScanning(TheLink(), block); }

// The limits go by the block's Version, so a sign-on must have read it first.
ADQ32_API int16_t CheckScanTime(DeviceBlock* block, double* longest, double* shortest) {
    return adq::CheckScanTime(TheLink(), block, longest, shortest);
}

}  // extern "C"
