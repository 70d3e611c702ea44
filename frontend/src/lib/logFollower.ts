// Follows one module's log lines while a long operation runs on the node.
// State: the shown lines, their keys and the elapsed seconds; changed only by
// the follower's own two timers and by stop(). One fetch at a time: a tick
// that finds the previous fetch still pending does nothing.
import { ref, type Ref } from 'vue'
import { getLogs, type LogQuery, type LogRow, type LogsAnswer } from '../api/logs'

export const FOLLOW_POLL_MS = 500
export const FOLLOW_TICK_MS = 250
export const FOLLOW_MAX_LINES = 300

export interface ConsoleLine {
  time: string
  level: string
  message: string
}

export type LineTone = 'error' | 'warn' | 'ok' | ''

export function lineTone(level: string): LineTone {
  const l = level.toLowerCase()
  if (level.includes('错误') || l === 'error' || l === 'err') return 'error'
  if (level.includes('警告') || l === 'warn' || l === 'warning') return 'warn'
  if (level === '成功' || l === 'ok' || l === 'success') return 'ok'
  return ''
}

/** The clock part of a "YYYY-MM-DD HH:MM:SS" text. */
export function clockPart(time: string): string {
  return time.slice(11, 19)
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

export function localStamp(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

/**
 * Rows of one answer (newest first, as the node sends them) that are new
 * since `start`, in chronological order; `seen` collects their keys.
 */
export function newRows(rows: LogRow[], start: string, seen: Set<string>): ConsoleLine[] {
  const out: ConsoleLine[] = []
  for (const row of [...rows].reverse()) {
    if (!row.time || row.time < start) continue
    const key = `${row.time}|${row.level}|${row.msg}`
    if (seen.has(key)) continue
    seen.add(key)
    out.push({ time: row.time, level: row.level, message: row.msg })
  }
  return out
}

export interface FollowerDeps {
  fetchLogs: (q: LogQuery) => Promise<LogsAnswer>
  now: () => Date
}

export interface LogFollower {
  lines: Ref<ConsoleLine[]>
  seconds: Ref<number>
  running: Ref<boolean>
  /** Makes one last fetch, then stops both timers. */
  stop(): Promise<void>
}

const defaultDeps: FollowerDeps = {
  fetchLogs: getLogs,
  now: () => new Date(),
}

/**
 * `onLines`, when given, receives each batch of new rows as it arrives, for
 * a caller that keeps its own console beside the follower's.
 */
export function followModuleLog(module: string, deps: FollowerDeps = defaultDeps, onLines?: (fresh: ConsoleLine[]) => void): LogFollower {
  const startedAt = deps.now()
  const start = localStamp(startedAt)
  const query: LogQuery = { date: start.slice(0, 10), module, offset: 0, limit: 100 }
  const lines = ref<ConsoleLine[]>([])
  const seconds = ref(0)
  const running = ref(true)
  const seen = new Set<string>()
  let pending: Promise<void> | null = null

  function fetchOnce(): Promise<void> {
    if (pending) return pending
    pending = deps
      .fetchLogs(query)
      .then((answer) => {
        const fresh = newRows(answer.logs ?? [], start, seen)
        if (fresh.length === 0) return
        lines.value = [...lines.value, ...fresh].slice(-FOLLOW_MAX_LINES)
        onLines?.(fresh)
      })
      .catch(() => {
        // the operation itself reports failures; the console just waits
      })
      .finally(() => {
        pending = null
      })
    return pending
  }

  const poll = setInterval(() => void fetchOnce(), FOLLOW_POLL_MS)
  const tick = setInterval(() => {
    seconds.value = Math.floor((deps.now().getTime() - startedAt.getTime()) / 1000)
  }, FOLLOW_TICK_MS)
  void fetchOnce()

  async function stop(): Promise<void> {
    if (!running.value) return
    clearInterval(poll)
    clearInterval(tick)
    if (pending) await pending
    await fetchOnce()
    running.value = false
  }

  return { lines, seconds, running, stop }
}
