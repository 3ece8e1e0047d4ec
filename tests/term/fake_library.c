/* A stand-in device library for the binding tests: every export records its
 * name. Built once whole and once without GetComHandle. */
#include <stdint.h>

/* Keeps the exports in the dynamic symbol table even when the build hides symbols by default, so a
   lookup by name can find them. */
#define EXPORT __attribute__((visibility("default")))

/* Declared but not defined: the functions only take pointers to it and don't look inside, so its
   layout doesn't matter here. */
struct DeviceBlock;
static const char *last_call = "";

/* Points at a string literal inside this library, so the caller must not free it, nor read it
   after the library is unloaded. */
EXPORT const char *FakeLastCall(void) { return last_call; }

/* The # operator turns the bare argument into a string, so NOTE(SignOn) stores "SignOn"; each call
   replaces the name noted before it. */
#define NOTE(name) (last_call = #name)

EXPORT int16_t SignOn(struct DeviceBlock *b) { (void)b; NOTE(SignOn); return 1; }
EXPORT int16_t GetDigIn(struct DeviceBlock *b) { (void)b; NOTE(GetDigIn); return 1; }
EXPORT int16_t GetVer(struct DeviceBlock *b) { (void)b; NOTE(GetVer); return 1; }
EXPORT int16_t SetDigOut(int32_t v) { (void)v; NOTE(SetDigOut); return 1; }
EXPORT int16_t RemoteAvg(struct DeviceBlock *b) { (void)b; NOTE(RemoteAvg); return 1; }
EXPORT int16_t FullScaleCal(struct DeviceBlock *b) { (void)b; NOTE(FullScaleCal); return 1; }
EXPORT int16_t OffsetCal(struct DeviceBlock *b) { (void)b; NOTE(OffsetCal); return 1; }
EXPORT int16_t SysCal(struct DeviceBlock *b) { (void)b; NOTE(SysCal); return 1; }
EXPORT double Counts2Volts(int32_t c, int32_t w, int32_t p) { (void)c; (void)w; (void)p; NOTE(Counts2Volts); return 0.0; }
EXPORT int16_t GetConversion(struct DeviceBlock *b) { (void)b; NOTE(GetConversion); return 1; }
EXPORT int16_t SetChanCode(struct DeviceBlock *b) { (void)b; NOTE(SetChanCode); return 1; }
EXPORT int16_t StartScanning(struct DeviceBlock *b) { (void)b; NOTE(StartScanning); return 1; }
/* The scan buffer is left untouched, so a caller finds in it whatever it held before. */
EXPORT int16_t GetOneScan(struct DeviceBlock *b, int32_t *buf) { (void)b; (void)buf; NOTE(GetOneScan); return 1; }
EXPORT int16_t StopScanning(struct DeviceBlock *b) { (void)b; NOTE(StopScanning); return 1; }
EXPORT void Gconv(struct DeviceBlock *b, int32_t *buf) { (void)b; (void)buf; NOTE(Gconv); }
EXPORT void RemoveFromBuffer(int32_t n, int32_t *buf) { (void)n; (void)buf; NOTE(RemoveFromBuffer); }
EXPORT int16_t SetFilter(int32_t f) { (void)f; NOTE(SetFilter); return 1; }
EXPORT int16_t SendADMode(struct DeviceBlock *b) { (void)b; NOTE(SendADMode); return 1; }
EXPORT int16_t GetCheckSum(void) { NOTE(GetCheckSum); return 1; }
EXPORT int16_t CloseDevice(void) { NOTE(CloseDevice); return 1; }
EXPORT int16_t GotoSleep(void) { NOTE(GotoSleep); return 1; }
EXPORT void FilterDelay(int32_t f) { (void)f; NOTE(FilterDelay); }
EXPORT int16_t CheckScanTime(struct DeviceBlock *b, double *l, double *s) { (void)b; (void)l; (void)s; NOTE(CheckScanTime); return 1; }
#ifndef LEAVE_OUT_GETCOMHANDLE
/* Writes through h, so h must point at real storage; the 5 shows a caller that its pointer got
   through. */
EXPORT void GetComHandle(int32_t *h) { *h = 5; NOTE(GetComHandle); }
#endif
EXPORT void SetComHandle(int32_t h) { (void)h; NOTE(SetComHandle); }
