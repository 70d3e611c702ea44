import type { Settings } from '../api/settings'
import type { DiskDrive, DiskInfo } from '../api/tools'

export type DiskLevel = 'ok' | 'warn' | 'danger'

export interface DiskEvaluation {
  level: DiskLevel
  /** The drive with the least free space; absent when there are no drives. */
  drive?: DiskDrive
  usedShare: number
}

const GB = 2 ** 30

function threshold(value: unknown, fallback: number): number {
  return typeof value === 'number' && value > 0 ? value : fallback
}

export function usedShare(d: DiskDrive): number {
  if (d.total <= 0) return 0
  return Math.min(1, (d.total - d.free) / d.total)
}

export function diskLevel(disk: DiskInfo | null, settings: Settings | null): DiskEvaluation {
  const drives = disk?.drives ?? []
  let least: DiskDrive | undefined
  for (const d of drives) if (least === undefined || d.free < least.free) least = d
  if (least === undefined) return { level: 'ok', usedShare: 0 }
  const warn = threshold(settings?.diskWarnGB, 2)
  const danger = threshold(settings?.diskDangerGB, 1)
  const freeGB = least.free / GB
  const level: DiskLevel = freeGB < danger ? 'danger' : freeGB < warn ? 'warn' : 'ok'
  return { level, drive: least, usedShare: usedShare(least) }
}

export type DotColour = 'red' | 'yellow' | 'green'

/** Per-drive dot of the disk panel, on fixed levels independent of the settings. */
export function driveDot(free: number): DotColour {
  if (free < 10 * GB) return 'red'
  if (free < 20 * GB) return 'yellow'
  return 'green'
}

// Drive names already end in a colon ("C:"); the label adds ": " after the
// bare letter so it does not read "C:: 系统盘".
export function driveLabel(drive: string, appDrive: string): string {
  const bare = drive.replace(/:$/, '')
  if (drive === appDrive) return `${bare}: 软件所在盘`
  if (drive.toUpperCase() === 'C:') return `${bare}: 系统盘`
  return drive
}
