#!/usr/bin/env python3
"""Writes NVMe controller data as the nvme tool's "-b" output, from named
field values, and the decoding that the service must give for it.

  make_nvme.py idctrl OUT [--seed N] [--size N] [--expect OUT.json] FIELD=VALUE ...
  make_nvme.py logpage TABLE OUT [--count N] [--step N] [--attrs N] FIELD=VALUE ...
  make_nvme.py idns OUT FIELD=VALUE ...

FIELD is a field name of the Identify Controller data (VID, SN, OACS ...),
PSn.FIELD for a field of power state descriptor n, or, for a log page table,
a header field or Dn.FIELD for a field of descriptor n, or, for Identify
Namespace data, a field name (NSZE, FLBAS, NGUID ...) or LBAFn.FIELD (MS,
LBADS, RP) of LBA format n. VALUE is one of
  hex:0400          the field's bytes (shorter: the rest of the field is 0)
  text:AB12 34      text, padded with blanks to the field's length
  int:4             a number, little-endian over the field (masked fields:
                    the number before the shift to the mask's lowest bit)
Bytes not named are 0, or pseudo-random with --seed. --size cuts or pads the
output (pad: line feeds). The --expect file holds, for every field the JSON
form shows, {"Value": base64, "String": text, "StringBytes": text}
(text members left out when empty) and "Uint" (the field as a number, for
fields of at most 8 bytes).
"""
import base64
import json
import random
import sys

# Identify Controller: name, offset, length, shown in JSON.
IDCTRL = [
    ("VID", 0, 2), ("SSVID", 2, 2), ("SN", 4, 20), ("MN", 24, 40), ("FR", 64, 8),
    ("RAB", 72, 1), ("IEEE", 73, 3), ("CMIC", 76, 1), ("MDTS", 77, 1), ("CNTLID", 78, 2),
    ("VER", 80, 4), ("RTD3R", 84, 4), ("RTD3E", 88, 4), ("OAES", 92, 4), ("CTRATT", 96, 4),
    ("Reserved01110100", 100, 12), ("FGUID", 112, 16), ("Reserved02390128", 128, 112),
    ("NvmemiReserved", 240, 15), ("NvmemiMec", 255, 1), ("OACS", 256, 2), ("ACL", 258, 1),
    ("AERL", 259, 1), ("FRMW", 260, 1), ("LPA", 261, 1), ("ELPE", 262, 1), ("NPSS", 263, 1),
    ("AVSCC", 264, 1), ("APSTA", 265, 1), ("WCTEMP", 266, 2), ("CCTEMP", 268, 2),
    ("MTFA", 270, 2), ("HMPRE", 272, 4), ("HMMIN", 276, 4), ("TNVMCAP", 280, 16),
    ("UNVMCAP", 296, 16), ("RPMBS", 312, 4), ("EDSTT", 316, 2), ("DSTO", 318, 1),
    ("FWUG", 319, 1), ("KAS", 320, 2), ("HCMTA", 322, 2), ("MNTMT", 324, 2), ("MXTMT", 326, 2),
    ("SANICAP", 328, 4), ("TMFVMaj", 332, 1), ("TMFVMin", 333, 1), ("Reserved05110332", 332, 180),
    ("SQES", 512, 1), ("CQES", 513, 1), ("MAXCMD", 514, 2), ("NN", 516, 4), ("ONCS", 520, 2),
    ("FUSES", 522, 2), ("FNA", 524, 1), ("VWC", 525, 1), ("AWUN", 526, 2), ("AWUPF", 528, 2),
    ("NVSCC", 530, 1), ("Reserved0531", 531, 1), ("ACWU", 532, 2), ("Reserved05350534", 534, 2),
    ("SGLS", 536, 4), ("Reserved07670540", 540, 228), ("SUBNQN", 768, 256),
    ("Reserved17911024", 1024, 768), ("IOCCSZ", 1792, 4), ("IORCSZ", 1796, 4),
    ("ICDOFF", 1800, 2), ("CTRATTR", 1802, 1), ("MSDBD", 1803, 1), ("Reserved20471804", 1804, 244),
]
IDCTRL_HIDDEN = {"NvmemiReserved"}

# Power state descriptor: name, offset, length, mask (None = whole bytes), shown.
PSD = [
    ("MP", 0, 2, None, True), ("Reserved00230016", 2, 1, None, True),
    ("MXPS", 3, 1, 0x01, True), ("NOPS", 3, 1, 0x02, True), ("Reserved00310026", 3, 1, 0xFC, False),
    ("ENLAT", 4, 4, None, True), ("EXLAT", 8, 4, None, True),
    ("RRT", 12, 1, 0x1F, True), ("Reserved01030101", 12, 1, 0xE0, False),
    ("RRL", 13, 1, 0x1F, True), ("Reserved01110109", 13, 1, 0xE0, False),
    ("RWT", 14, 1, 0x1F, True), ("Reserved01190117", 14, 1, 0xE0, False),
    ("RWL", 15, 1, 0x1F, True), ("Reserved01270125", 15, 1, 0xE0, False),
    ("IDLP", 16, 2, None, True), ("Reserved01490144", 18, 1, 0x3F, False),
    ("IPS", 18, 1, 0xC0, True), ("Reserved01590152", 19, 1, None, False),
    ("ACTP", 20, 2, None, True), ("APW", 22, 1, 0x07, True),
    ("Reserved01810179", 22, 1, 0x38, False), ("APS", 22, 1, 0xC0, True),
    ("Reserved02550184", 23, 9, None, False),
]
PSD_BASE, PSD_STEP, PSD_COUNT = 2048, 32, 32

# Log page 0x09 tables: header end (first descriptor), descriptor fields.
LOG_TABLES = {
    "1": (40, [("ConfigGroupNumber", 0, 1), ("OptionalFeaturesSupport", 1, 3),
               ("ConfigGroupName", 4, 32), ("ConfigGroupDescription", 36, 256),
               ("MaxUserCapacity", 292, 8), ("MaxCacheCapacity", 300, 8), ("MaxPools", 308, 2),
               ("DynamicStores", 310, 1), ("StaticStores", 311, 1)]),
    "2": (16, [("AttributeName", 0, 32), ("AttributeDescription", 32, 128),
               ("AttributeUnits", 160, 16), ("AttributeAbbreviation", 176, 8)]),
    "3": (32, [("StoreLabel", 0, 32), ("Capacity", 32, 8), ("AttributeFeatures", 40, 2),
               ("Partition", 42, 1), ("ConsumptionFactorN", 43, 2), ("ConfigGroupIndex", 47, 1),
               ("AvailableCapacity", 48, 8), ("PendingAvailableCapacity", 56, 8),
               ("AvailableDutyCycle", 64, 1), ("AllocationGranularityExponent", 65, 1),
               ("AllocationGranularityValue", 66, 1)]),
    "4": (8, [("StoreIndex", 0, 1), ("NSID", 1, 4), ("MapUsageLevel", 5, 1),
              ("LbaMappingGranularity", 6, 1), ("DirtyLevel", 7, 1), ("DirtyHighThreshold", 8, 1),
              ("DirtyLowThreshold", 9, 1), ("GlobalPoolNumber", 10, 2), ("MinimumDutyCycle", 12, 1),
              ("VolumeRelativePoolNumber", 13, 1), ("RequestedTotalCapacity", 16, 8),
              ("AllocatedCapacity", 24, 8), ("FormattedCapacity", 32, 8),
              ("UnmappedCapacity", 40, 8), ("PendingUnmappedCapacity", 48, 8)]),
}


def encode(spec, length):
    kind, _, text = spec.partition(":")
    if kind == "hex":
        b = bytes.fromhex(text)
    elif kind == "text":
        b = text.encode("latin-1").ljust(length, b" ")
    elif kind == "int":
        b = int(text, 0).to_bytes(length, "little")
    else:
        sys.exit("bad value: " + spec)
    if len(b) > length:
        sys.exit("value longer than its field: " + spec)
    return b.ljust(length, b"\0")


def put(data, off, value, mask=None):
    for i, b in enumerate(value):
        if off + i >= len(data):
            return
        if mask is None:
            data[off + i] = b
        else:
            data[off + i] = (data[off + i] & ~mask & 0xFF) | (b & mask)


def item_form(data, off, length, mask=None):
    """The JSON form and number of one field as the service must decode it."""
    if off >= len(data):
        return {"Value": None}
    v = bytes(data[off:off + length])
    if mask is not None:
        v = bytes([v[0] & mask])
    out = {"Value": base64.b64encode(v).decode()}
    trimmed = [b for b in v if b not in (0, 10, 13)]
    if trimmed and all(32 <= b <= 126 for b in trimmed):
        out["String"] = v.strip(b"\0\n\r").decode("ascii")
    if v:
        out["StringBytes"] = " ".join("%02x" % b for b in v)
    if len(v) <= 8:
        n = int.from_bytes(v, "little")
        if mask:
            n >>= (mask & -mask).bit_length() - 1
        out["Uint"] = n
    return out


def idctrl(args):
    out, seed, size, expect, fields = args[0], None, 4096, None, []
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("--seed", "--size", "--expect"):
            v = args[i + 1]
            i += 2
            if a == "--seed":
                seed = int(v)
            elif a == "--size":
                size = int(v)
            else:
                expect = v
            continue
        fields.append(a)
        i += 1
    data = bytearray(4096)
    if seed is not None:
        rnd = random.Random(seed)
        data = bytearray(rnd.getrandbits(8) for _ in range(4096))
    layout = {n: (o, l) for n, o, l in IDCTRL}
    for f in fields:
        name, _, spec = f.partition("=")
        if name.startswith("PS") and "." in name:
            n, fname = name[2:].split(".", 1)
            for pn, po, pl, pm, _ in PSD:
                if pn == fname:
                    base = PSD_BASE + PSD_STEP * int(n) + po
                    v = encode(spec, pl)
                    if pm is not None:
                        v = bytes([(v[0] << ((pm & -pm).bit_length() - 1)) & 0xFF])
                    put(data, base, v, pm)
                    break
            else:
                sys.exit("no power state field " + fname)
        elif name in layout:
            o, l = layout[name]
            put(data, o, encode(spec, l))
        else:
            sys.exit("no field " + name)
    if size < len(data):
        data = data[:size]
    elif size > len(data):
        data += b"\n" * (size - len(data))
    with open(out, "wb") as fh:
        fh.write(data)
    if expect:
        exp = {}
        for n, o, l in IDCTRL:
            if n.startswith("Reserved") or n in IDCTRL_HIDDEN:
                continue
            exp[n] = item_form(data, o, l)
        psds = []
        for k in range(PSD_COUNT):
            d = {}
            for pn, po, pl, pm, shown in PSD:
                if shown:
                    d[pn] = item_form(data, PSD_BASE + PSD_STEP * k + po, pl, pm)
            psds.append(d)
        exp["PowerStateDescriptors"] = psds
        with open(expect, "w") as fh:
            json.dump(exp, fh, indent=1)


def logpage(args):
    table, out = args[0], args[1]
    first, desc = LOG_TABLES[table]
    count, step, attrs, fields = 0, 0, 0, []
    i = 2
    while i < len(args):
        a = args[i]
        if a in ("--count", "--step", "--attrs"):
            v = int(args[i + 1], 0)
            if a == "--count":
                count = v
            elif a == "--step":
                step = v
            else:
                attrs = v
            i += 2
            continue
        fields.append(a)
        i += 1
    if step == 0:
        step = max(o + l for _, o, l in desc)
        if table == "3":
            step = 80 + 16 * attrs
    data = bytearray(4096)
    data[0] = count & 0xFF
    data[1:3] = step.to_bytes(2, "little")
    layout = {n: (o, l) for n, o, l in desc}
    for f in fields:
        name, _, spec = f.partition("=")
        d, _, fname = name.partition(".")
        k = int(d[1:])
        if fname.startswith("AttributeValue"):
            j = int(fname[len("AttributeValue"):])
            o, l = 80 + 16 * j, 16
        else:
            o, l = layout[fname]
        v = encode(spec, l)
        if table == "4" and fname == "VolumeRelativePoolNumber":
            put(data, first + step * k + o, v, 0x0F)
        else:
            put(data, first + step * k + o, v)
    with open(out, "wb") as fh:
        fh.write(data)


# Identify Namespace: name, offset, length.
IDNS = [
    ("NSZE", 0, 8), ("NCAP", 8, 8), ("NUSE", 16, 8), ("NSFEAT", 24, 1), ("NLBAF", 25, 1),
    ("FLBAS", 26, 1), ("MC", 27, 1), ("DPC", 28, 1), ("DPS", 29, 1), ("NMIC", 30, 1),
    ("RESCAP", 31, 1), ("FPI", 32, 1), ("DLFEAT", 33, 1), ("NAWUN", 34, 2), ("NAWUPF", 36, 2),
    ("NACWU", 38, 2), ("NABSN", 40, 2), ("NABO", 42, 2), ("NABSPF", 44, 2), ("NOIOB", 46, 2),
    ("NVMCAP", 48, 16), ("NGUID", 104, 16), ("EUI64", 120, 8),
]
LBAF = {"MS": (0, 2), "LBADS": (2, 1), "RP": (3, 1)}


def idns(args):
    out, fields = args[0], args[1:]
    data = bytearray(4096)
    layout = {n: (o, l) for n, o, l in IDNS}
    for f in fields:
        name, _, spec = f.partition("=")
        if name.startswith("LBAF") and "." in name:
            n, fname = name[4:].split(".", 1)
            o, l = LBAF[fname]
            put(data, 128 + 4 * int(n) + o, encode(spec, l), 0x03 if fname == "RP" else None)
        elif name in layout:
            o, l = layout[name]
            put(data, o, encode(spec, l))
        else:
            sys.exit("no field " + name)
    with open(out, "wb") as fh:
        fh.write(data)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if sys.argv[1] == "idctrl":
        idctrl(sys.argv[2:])
    elif sys.argv[1] == "logpage":
        logpage(sys.argv[2:])
    elif sys.argv[1] == "idns":
        idns(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
