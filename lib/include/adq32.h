/*
 * adq32.h - C interface of libadq32, the device library for the Orvane Labs
 * Model Z90 24-bit data acquisition unit on a serial port.
 *
 * A caller owns one DeviceBlock, fills in its settings and passes its address
 * to the exports. The library reads and writes the block only during a call
 * and keeps no pointer to it. The library owns the serial ports it opens.
 *
 * All exports share process-wide state (port table, current port, reply
 * time-out, receive checksum, scan-buffer count): call them from one thread
 * at a time.
 *
 * Port naming: DeviceBlock.Port 0 is "COM1", 1 is "COM2" and so on (0..15).
 * On Linux, COMn opens the path in the environment variable ADQ32_COMn when
 * it is set (for example ADQ32_COM1=/dev/ttyUSB0), else /dev/ttyS<n-1>; on
 * Windows it is the system's COMn (\\.\COMn).
 */
#ifndef ADQ32_H
#define ADQ32_H

#include <stddef.h>
#include <stdint.h>

/* ADQ32_CALL is the calling convention of the exports: on 32-bit Windows
 * __stdcall (every argument one 32-bit stack value, removed by the called
 * function; the DLL exports the names undecorated), elsewhere the platform's
 * only one. Use it in function-pointer types for GetProcAddress/dlsym:
 *   typedef int16_t (ADQ32_CALL *SignOnFunc)(DeviceBlock *);
 * ADQ32_API adds what a declaration of an export needs on top. */
#if defined(_WIN32) && !defined(_WIN64)
#define ADQ32_CALL __stdcall
#else
#define ADQ32_CALL
#endif
#if defined(_WIN32)
#if defined(ADQ32_BUILDING_LIBRARY)
#define ADQ32_API ADQ32_CALL
#else
#define ADQ32_API __declspec(dllimport) ADQ32_CALL
#endif
#elif defined(ADQ32_BUILDING_LIBRARY)
#define ADQ32_API __attribute__((visibility("default")))
#else
#define ADQ32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Named constants ---------------------------------------------------- */

/* Handle value of an empty port slot (all bits set). */
#define ADQ32_NO_PORT (-1)

/* Serial ports: DeviceBlock.Port 0 .. ADQ32_PORT_COUNT - 1 is COM1 .. COM16. */
#define ADQ32_PORT_COUNT 16

/* Line rates in baud by DeviceBlock.BaudCode 0 .. ADQ32_BAUD_CODES - 1, as an
 * initialiser: static const int32_t rates[ADQ32_BAUD_CODES] = ADQ32_BAUD_RATES; */
#define ADQ32_BAUD_CODES 6
#define ADQ32_BAUD_RATES {9600, 4800, 2400, 1200, 600, 300}

/* Bytes of the scan stream. */
#define ADQ32_SCAN_START 240    /* first byte of a normal or self-calibration scan */
#define ADQ32_SCAN_END 15       /* last byte of a normal or self-calibration scan */
#define ADQ32_SCAN_TOO_FAST 10  /* sent by the unit when a scan cannot fit its interval */

/* DeviceBlock.ErrorCode after a failed GetOneScan. */
#define ADQ32_SCAN_ERR_FRAMING 1  /* complete scan whose element 0 is not ADQ32_SCAN_START */
#define ADQ32_SCAN_ERR_SHORT 2    /* fewer bytes than one scan within ScanInterval + 2 s */
#define ADQ32_SCAN_ERR_OVERFLOW 3 /* input queue nearly full, or the scan would not fit the buffer
                                   * (see ADQ32_SCAN_BUFFER_CAPACITY); nothing was read */
#define ADQ32_SCAN_ERR_TOO_FAST 10 /* short scan ending in ADQ32_SCAN_TOO_FAST */

/* DeviceBlock.ErrorCode after a failed GetConversion: 1 when the reading came
 * incomplete, the byte (0..255) that came instead of the echo 129, or
 * ADQ32_CONV_ERR_NO_REPLY when nothing at all answered the request. */
#define ADQ32_CONV_ERR_SHORT 1
#define ADQ32_CONV_ERR_NO_REPLY 256

/* Scan types (DeviceBlock.ScanType); any other value scans as normal. */
#define ADQ32_SCAN_SINGLE 0
#define ADQ32_SCAN_NORMAL 1
#define ADQ32_SCAN_SELFCAL 2

/* Filter codes (DeviceBlock.Filter). */
#define ADQ32_FILTER_4HZ 0
#define ADQ32_FILTER_40HZ 1
#define ADQ32_FILTER_400HZ 2

/* Capacity, in elements, that a scan buffer passed to GetOneScan, Gconv and
 * RemoveFromBuffer must have. No export reads or writes an element at or
 * beyond it:
 * - GetOneScan refuses (result 0, ADQ32_SCAN_ERR_OVERFLOW, nothing read, no
 *   sign-on) a scan whose byte count would not fit behind the elements in
 *   use, and likewise settings whose byte count is below 1 (a negative
 *   PointsPerScan, or a single-channel WordLength of 0). A scan is WordLength bytes
 *   (single channel), PointsPerScan * WordLength + 2 (normal) or
 *   (PointsPerScan + 2) * WordLength + 2 (self-calibration); other word
 *   lengths than 2 and 3 are collected by that count all the same.
 * - Gconv reads elements 0 and 1, and 2 when WordLength is 3, whatever the
 *   count in use: with fewer in use it takes what those elements hold and
 *   leaves the buffer empty. It takes the low eight bits of each element,
 *   the byte the unit sent, so Counts stays in 0..16,777,215 whatever the
 *   elements hold.
 * The largest scan a scan list allows is (96 + 2) * 3 + 2 = 296 elements. */
#define ADQ32_SCAN_BUFFER_CAPACITY 1000

/* ---- Device parameter block --------------------------------------------- */

#pragma pack(push, 1)
typedef struct DeviceBlock {
    int16_t Port;              /* serial port number less one: 0 = COM1; 0..15 */
    double ScanInterval;       /* seconds from one scan start to the next */
    int16_t PointsPerScan;     /* readings in one scan */
    int16_t ScanType;          /* 0 single channel, 1 normal, 2 self-calibration */
    int16_t ScanCodes[6];      /* per channel 0..5: first code * 16 + last code; 16 skips */
    int16_t SingleChannelCode; /* channel * 16 + code of a single-channel scan (caller's) */
    int16_t DigitalInputs;     /* written by GetDigIn, 0..255 */
    int16_t Version;           /* firmware version, written by GetVer and SignOn */
    int16_t Channel;           /* A/D input channel (high nibble of the channel code) */
    int16_t SubChannel;        /* external control code 0..15 (low nibble) */
    int32_t Counts;            /* last reading in counts, unsigned 16 or 24 bits */
    double Millivolts;         /* last reading in millivolts */
    int32_t DigitalOutput;     /* last value written to the outputs (caller's) */
    int16_t WordLength;        /* bytes per reading: 3 = 24 bits, 2 = 16 bits */
    int16_t Polarity;          /* 0 unipolar, other bipolar */
    int32_t ErrorCode;         /* reason of the last GetConversion/GetOneScan failure */
    int16_t Filter;            /* 0 = 4 Hz, 1 = 40 Hz, 2 = 400 Hz */
    int16_t Gain;              /* 1..128, a power of two */
    float SampleRate;          /* conversions per second; replaced by the realised rate */
    int16_t ModeRate;          /* AD-mode byte C: low 8 bits of the rate divider */
    int16_t ModeFlags;         /* AD-mode byte B: divider bits 8..10, 0x10 unipolar, 0x80 24-bit */
    int16_t ModeGain;          /* AD-mode byte A: gain code * 4 + StandBy */
    int16_t BaudCode;          /* 0..5: 9600, 4800, 2400, 1200, 600, 300 baud */
    int16_t Asleep;            /* caller's flag: unit put to sleep */
    int16_t StandBy;           /* 0 normal, 1 standby */
    int32_t CounterPreset;     /* counter/timer preset; -1 for none */
    uint32_t RemoteAveraging;  /* conversions the unit averages per reading, a power of two */
    uint32_t OutQueueSize;     /* output queue size requested at sign-on */
    uint32_t InQueueSize;      /* input queue size; < 10 free bytes while scanning is overflow */
} DeviceBlock;
#pragma pack(pop)

#ifdef __cplusplus
#define ADQ32_STATIC_ASSERT static_assert
#else
#define ADQ32_STATIC_ASSERT _Static_assert
#endif
ADQ32_STATIC_ASSERT(sizeof(DeviceBlock) == 96, "DeviceBlock is 96 bytes");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Port) == 0, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ScanInterval) == 2, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, PointsPerScan) == 10, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ScanType) == 12, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ScanCodes) == 14, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, SingleChannelCode) == 26, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, DigitalInputs) == 28, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Version) == 30, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Channel) == 32, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, SubChannel) == 34, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Counts) == 36, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Millivolts) == 40, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, DigitalOutput) == 48, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, WordLength) == 52, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Polarity) == 54, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ErrorCode) == 56, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Filter) == 60, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Gain) == 62, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, SampleRate) == 64, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ModeRate) == 68, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ModeFlags) == 70, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, ModeGain) == 72, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, BaudCode) == 74, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, Asleep) == 76, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, StandBy) == 78, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, CounterPreset) == 80, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, RemoteAveraging) == 84, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, OutQueueSize) == 88, "layout");
ADQ32_STATIC_ASSERT(offsetof(DeviceBlock, InQueueSize) == 92, "layout");

/* ---- Exports ------------------------------------------------------------- */
/* Unless said otherwise a 16-bit result is 1 for success and 0 for failure.
 * A NULL pointer argument (block, buffer or out-pointer) is refused before
 * anything else happens: the export returns 0 where it has a result and does
 * nothing where it has none, sends and reads no byte, waits for nothing and
 * changes nothing; each declaration below says so as "NULL: ...". */

/* Sign-on and close. SignOn opens COM(Port+1) at 300 baud, wakes the unit,
 * switches both sides to BaudCode's rate, uploads the settings, the scan
 * interval and the scan list, reads the version and, above version 100,
 * loads the counter/timer. Up to four attempts. A Port outside 0..15 or a
 * BaudCode outside 0..5 fails at once. CloseDevice stops the unit and closes
 * the current port; always 1. */
ADQ32_API int16_t SignOn(DeviceBlock *block); /* NULL: 0 */
ADQ32_API int16_t CloseDevice(void);

/* The handle of the current port (the file descriptor; on Windows the port's
 * HANDLE, which fits in 32 bits); ADQ32_NO_PORT when empty,
 * as before any sign-on. SetComHandle neither checks the handle nor closes
 * the one it replaces. */
ADQ32_API void GetComHandle(int32_t *handle); /* NULL: nothing */
ADQ32_API void SetComHandle(int32_t handle);

/* Settings and status. Out-of-range settings are the caller's fault; they
 * never cause undefined behaviour: a SampleRate that is not a positive finite
 * number, or that gives a divider outside 1..2047, keeps only the low 11 bits
 * of the divider saturated to 32 bits (NaN gives 0; a divider of 0 leaves
 * SampleRate unchanged); the reply time-out is 2 s for a SampleRate that is
 * not positive and never exceeds 1e9 s; a RemoteAveraging of 0 sends the
 * averaging code 0; a Gain below 1 gives the gain code 0 and a Gain above 128
 * the code of the next power of two, masked to three bits as the mode byte
 * holds; a ScanInterval beyond what the unit can count sends its count bytes
 * saturated (NaN as 0). A SampleRate that the unit realised gives back its
 * own divider, so signing on again with it keeps the rate. */
ADQ32_API int16_t SetChanCode(DeviceBlock *block); /* NULL: 0 */
ADQ32_API int16_t SetDigOut(int32_t value);
ADQ32_API int16_t SetFilter(int32_t code);
ADQ32_API int16_t RemoteAvg(DeviceBlock *block);   /* NULL: 0 */
ADQ32_API int16_t SendADMode(DeviceBlock *block);  /* NULL: 0 */
ADQ32_API int16_t GetDigIn(DeviceBlock *block);    /* NULL: 0 */
ADQ32_API int16_t GetVer(DeviceBlock *block);      /* NULL: 0 */
ADQ32_API int16_t GetCheckSum(void);
ADQ32_API int16_t GotoSleep(void);
ADQ32_API int16_t WriteCntr(DeviceBlock *block, int32_t counter, int32_t count); /* NULL: 0 */
/* Waits for the input filter to settle: 8.5 s for filter 0, else 0.5 s. */
ADQ32_API void FilterDelay(int32_t filter);

/* Polled conversion and calibration. A reply is read into at most 4 bytes:
 * with a WordLength outside 2..3, GetConversion waits for a word of 1 to 4
 * bytes (the WordLength clamped), of which Counts takes the first two, and a
 * calibration for WordLength + 1 bytes clamped the same way. */
ADQ32_API int16_t GetConversion(DeviceBlock *block); /* NULL: 0 */
ADQ32_API double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity);
ADQ32_API int16_t OffsetCal(DeviceBlock *block);    /* NULL: 0 */
ADQ32_API int16_t FullScaleCal(DeviceBlock *block); /* NULL: 0 */
ADQ32_API int16_t SysCal(DeviceBlock *block);       /* NULL: 0 */

/* Scanning. buffer must hold ADQ32_SCAN_BUFFER_CAPACITY elements; the
 * library keeps the count in use (one scan stream at a time). StartScanning
 * and a confirmed StopScanning empty it, as does a sign-on. GetOneScan waits
 * up to ScanInterval + 2 s for one scan, appends it and drops its start byte;
 * after a short scan (ADQ32_SCAN_ERR_SHORT, ADQ32_SCAN_ERR_TOO_FAST) it
 * pauses 0.2 s and signs on again, so scanning must be started anew.
 * StopScanning is confirmed only when the last of the bytes that arrive
 * after the stop, within 1.5 reply time-outs, is 138. */
ADQ32_API int16_t StartScanning(DeviceBlock *block); /* NULL: 0 */
ADQ32_API int16_t GetOneScan(DeviceBlock *block, int32_t *buffer); /* either NULL: 0, ErrorCode untouched */
ADQ32_API void Gconv(DeviceBlock *block, int32_t *buffer); /* either NULL: nothing */
/* A count of 0 or less removes nothing. */
ADQ32_API void RemoveFromBuffer(int32_t count, int32_t *buffer); /* NULL: nothing, the count in use kept */
ADQ32_API int16_t StopScanning(DeviceBlock *block); /* NULL: 0 */

/* Scan-time limits: 0 out of limits (an interval that is not a number never
 * fits), 1 acceptable, 2 acceptable and RemoteAveraging halved. Writes both
 * limits and the rounded ScanInterval. */
/* Any of the three NULL: 0, nothing written, RemoteAveraging kept. */
ADQ32_API int16_t CheckScanTime(DeviceBlock *block, double *longest, double *shortest);

#ifdef __cplusplus
}
#endif

#endif /* ADQ32_H */
