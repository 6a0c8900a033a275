// A ZIP archive of files stored as they are (PNG and CUT files are already
// compressed): local headers, the files, and the central directory.
import { crc32 } from './crc32.js';

const encoder = new TextEncoder();

function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((date.getFullYear() - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return [time, day];
}

// Why name cannot name an entry, or null: an archive's names are paths
// that an unpacker creates, so none may climb out of the folder it
// unpacks into (a ".." part, a name from the root or a drive) or hold a
// backslash, which Windows' unpackers take for a separator.
export function unsafeEntryName(name) {
  if (typeof name !== 'string' || name === '') return 'an entry needs a name';
  if (name.includes('\\')) return 'a backslash in an entry name';
  if (name.includes('\0')) return 'a NUL in an entry name';
  if (name.startsWith('/') || /^[A-Za-z]:/.test(name)) return 'an entry name from the root';
  if (name.split('/').some((part) => part === '..' || part === '.' || part === '')) return 'an entry name with an empty, "." or ".." part';
  return null;
}

// entries: [{name, bytes}]; names are UTF-8 (general purpose flag 11), and
// a name that unsafeEntryName refuses is a RangeError that says why.
export function zip(entries, date = new Date()) {
  for (const { name } of entries) {
    const unsafe = unsafeEntryName(name);
    if (unsafe !== null) throw new RangeError(`${JSON.stringify(name)}: ${unsafe}`);
  }
  const [time, day] = dosTime(date);
  const parts = [];
  const directory = [];
  let offset = 0;
  for (const { name, bytes } of entries) {
    const nameBytes = encoder.encode(name);
    const crc = crc32(bytes);
    const header = (signature, extra) => {
      const fields = new DataView(new ArrayBuffer(extra ? 46 : 30));
      let at = 0;
      const u16 = (v) => (fields.setUint16(at, v, true), (at += 2));
      const u32 = (v) => (fields.setUint32(at, v, true), (at += 4));
      u32(signature);
      if (extra) u16(20); // made by: version 2.0
      u16(20); // needed to extract: version 2.0
      u16(0x0800); // UTF-8 names
      u16(0); // stored
      u16(time);
      u16(day);
      u32(crc);
      u32(bytes.length);
      u32(bytes.length);
      u16(nameBytes.length);
      u16(0); // extra field
      if (extra) {
        u16(0); // comment
        u16(0); // disk
        u16(0); // internal attributes
        u32(0); // external attributes
        u32(offset);
      }
      return new Uint8Array(fields.buffer);
    };
    const local = header(0x04034b50, false);
    parts.push(local, nameBytes, bytes);
    directory.push(header(0x02014b50, true), nameBytes);
    offset += local.length + nameBytes.length + bytes.length;
  }
  if (offset > 0xffffffff || entries.length > 0xffff) throw new RangeError("a ZIP archive without ZIP64 holds at most 4 GiB in 65535 files");
  const directorySize = directory.reduce((sum, part) => sum + part.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, directorySize, true);
  end.setUint32(16, offset, true);
  const all = [...parts, ...directory, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of all) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
