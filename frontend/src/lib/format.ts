const KB = 1024
const MB = 1024 * KB
const GB = 1024 * MB

/** Size text used across the UI: GB with one decimal, MB/KB rounded, else bytes. */
export function formatBytes(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`
  if (bytes >= MB) return `${Math.round(bytes / MB)} MB`
  if (bytes >= KB) return `${Math.round(bytes / KB)} KB`
  return `${bytes} B`
}
