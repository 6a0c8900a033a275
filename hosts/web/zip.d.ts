// A ZIP archive of files stored as they are (cutfilter/zip).

/** Why name cannot name an entry (a "..", "." or empty part, a name from the root or a drive,
 * a backslash or a NUL), or null when it can. */
export function unsafeEntryName(name: string): string | null;
/** The archive's bytes. Names are UTF-8; one that unsafeEntryName refuses is a RangeError. */
export function zip(entries: ReadonlyArray<{ name: string; bytes: Uint8Array }>, date?: Date): Uint8Array<ArrayBuffer>;
