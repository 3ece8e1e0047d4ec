/* adq32.h from a C translation unit: it compiles as C11, the parameter block
 * has the packed layout every caller relies on, and each export has the type
 * a C caller expects. */
#include "adq32.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The check runs while compiling: `_Generic` picks 1 only when the address of the function has
   exactly the listed pointer type, and the default branch turns any other type into 0, so the
   assertion fails with the function's name instead of a less clear selection error. Nothing is
   called, so a wrong return type, parameter type or parameter count stops the build before the
   program can run. */
#define SAME_TYPE(fn, type) _Static_assert(_Generic(&(fn), type: 1, default: 0), #fn " has the wrong type")

SAME_TYPE(SignOn, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(RemoteAvg, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(FullScaleCal, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(OffsetCal, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(SysCal, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(Counts2Volts, double (ADQ32_CALL *)(int32_t, int32_t, int32_t));
SAME_TYPE(GetDigIn, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(SetDigOut, int16_t (ADQ32_CALL *)(int32_t));
SAME_TYPE(GetVer, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(GetConversion, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(SetChanCode, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(StartScanning, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(GetOneScan, int16_t (ADQ32_CALL *)(DeviceBlock *, int32_t *));
SAME_TYPE(StopScanning, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(Gconv, void (ADQ32_CALL *)(DeviceBlock *, int32_t *));
SAME_TYPE(RemoveFromBuffer, void (ADQ32_CALL *)(int32_t, int32_t *));
SAME_TYPE(SetFilter, int16_t (ADQ32_CALL *)(int32_t));
SAME_TYPE(SendADMode, int16_t (ADQ32_CALL *)(DeviceBlock *));
SAME_TYPE(GetCheckSum, int16_t (ADQ32_CALL *)(void));
SAME_TYPE(CloseDevice, int16_t (ADQ32_CALL *)(void));
SAME_TYPE(GotoSleep, int16_t (ADQ32_CALL *)(void));
SAME_TYPE(WriteCntr, int16_t (ADQ32_CALL *)(DeviceBlock *, int32_t, int32_t));
SAME_TYPE(FilterDelay, void (ADQ32_CALL *)(int32_t));
SAME_TYPE(CheckScanTime, int16_t (ADQ32_CALL *)(DeviceBlock *, double *, double *));
SAME_TYPE(GetComHandle, void (ADQ32_CALL *)(int32_t *));
SAME_TYPE(SetComHandle, void (ADQ32_CALL *)(int32_t));

/* The type of a field by name; an array decays to its element pointer. */
#define TYPE_OF(x)                                                                                      \
    _Generic((x), int16_t: "int16_t", int32_t: "int32_t", uint32_t: "uint32_t", float: "float",        \
             double: "double", int16_t *: "int16_t[]", default: "other")
/* The initializers follow the member order of struct Field: four measured values, then three
   wanted ones. `sizeof` and `_Generic` do not evaluate their operands here, so the null
   DeviceBlock pointer only supplies a type and is never read through. */
#define FIELD(name, offset, size, type) \
    {#name, offsetof(DeviceBlock, name), sizeof(((DeviceBlock *)0)->name), TYPE_OF(((DeviceBlock *)0)->name), offset, size, type}

/* One row of the layout table. `offset`, `size` and `type` are what the compiler made of the
   header, and the `want_` members are the literals they must equal. Reordering members here means
   reordering FIELD too, since its initializers are positional. */
struct Field {
    const char *name;
    size_t offset, size;
    const char *type;
    size_t want_offset, want_size;
    const char *want_type;
};

int main(void) {
    /* The 29 fields in order, 1-byte packed, in the 32-bit build's widths. */
    const struct Field fields[] = {
        FIELD(Port, 0, 2, "int16_t"),
        FIELD(ScanInterval, 2, 8, "double"),
        FIELD(PointsPerScan, 10, 2, "int16_t"),
        FIELD(ScanType, 12, 2, "int16_t"),
        FIELD(ScanCodes, 14, 12, "int16_t[]"),
        FIELD(SingleChannelCode, 26, 2, "int16_t"),
        FIELD(DigitalInputs, 28, 2, "int16_t"),
        FIELD(Version, 30, 2, "int16_t"),
        FIELD(Channel, 32, 2, "int16_t"),
        FIELD(SubChannel, 34, 2, "int16_t"),
        FIELD(Counts, 36, 4, "int32_t"),
        FIELD(Millivolts, 40, 8, "double"),
        FIELD(DigitalOutput, 48, 4, "int32_t"),
        FIELD(WordLength, 52, 2, "int16_t"),
        FIELD(Polarity, 54, 2, "int16_t"),
        FIELD(ErrorCode, 56, 4, "int32_t"),
        FIELD(Filter, 60, 2, "int16_t"),
        FIELD(Gain, 62, 2, "int16_t"),
        FIELD(SampleRate, 64, 4, "float"),
        FIELD(ModeRate, 68, 2, "int16_t"),
        FIELD(ModeFlags, 70, 2, "int16_t"),
        FIELD(ModeGain, 72, 2, "int16_t"),
        FIELD(BaudCode, 74, 2, "int16_t"),
        FIELD(Asleep, 76, 2, "int16_t"),
        FIELD(StandBy, 78, 2, "int16_t"),
        FIELD(CounterPreset, 80, 4, "int32_t"),
        FIELD(RemoteAveraging, 84, 4, "uint32_t"),
        FIELD(OutQueueSize, 88, 4, "uint32_t"),
        FIELD(InQueueSize, 92, 4, "uint32_t"),
    };
    /* Mismatches are counted rather than returned at once, so one run reports every field that
       moved. */
    int failures = 0;
    const size_t count = sizeof fields / sizeof fields[0];
    for (size_t i = 0; i < count; ++i) {
        const struct Field *f = &fields[i];
        /* Size alone cannot tell a float from an int32_t, both 4 bytes wide, so the type name is
           compared as well. For ScanCodes the type only shows an int16_t element, and it is the
           size, 12 bytes, that fixes the array at six of them. */
        if (f->offset != f->want_offset || f->size != f->want_size || strcmp(f->type, f->want_type) != 0) {
            fprintf(stderr, "%s: offset %zu size %zu %s, want %zu %zu %s\n", f->name, f->offset, f->size, f->type,
                    f->want_offset, f->want_size, f->want_type);
            ++failures;
        }
        /* Each field must end where the next row begins: Port ends at 0 + 2 = 2, where
           ScanInterval starts. A field missing from the table shows up the same way, because
           without Version the row before it would end at 30 and the next would start at 32. The
           index test keeps the last row from reading past the array. */
        if (i + 1 < count && f->offset + f->size != fields[i + 1].offset) {
            fprintf(stderr, "gap after %s\n", f->name);
            ++failures;
        }
    }
    /* The last row has no successor to compare with, so the total size covers what follows it:
       InQueueSize ends at 92 + 4 = 96, and tail padding or a field added at the end would make the
       block larger. */
    if (count != 29 || sizeof(DeviceBlock) != 96) {
        fprintf(stderr, "%zu fields, %zu bytes\n", count, sizeof(DeviceBlock));
        ++failures;
    }
    if (ADQ32_NO_PORT != -1 || ADQ32_SCAN_START != 240 || ADQ32_SCAN_END != 15) ++failures;
    if (failures == 0) printf("DeviceBlock: 29 fields, 96 bytes, layout as expected\n");
    /* The count is folded to 0 or 1 because an exit status commonly keeps only its low 8 bits,
       where 256 failures would read as success. */
    return failures == 0 ? 0 : 1;
}
