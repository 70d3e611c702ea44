// Texts derived from the self-check answer and the flows of the power tools.
import { MISSING_ROUTE, MissingRoute, failureText, refusal, type ActionAnswer } from '../../api/client'
import type { Check, DebugInfo, PowerAnswer } from '../../api/tools'
import type { ToastKind } from '../../stores/toasts'

export const SLEEP_CHECK = '自动睡眠/休眠'
export const NIC_CHECK = '网卡电源管理'
export const SPOOLER_CHECK = '打印服务 Spooler'

export function findCheck(info: DebugInfo | null, name: string): Check | undefined {
  return info?.checks?.find((c) => c.name === name)
}

export function sleepState(info: DebugInfo | null): string {
  if (info === null) return '检测中'
  const c = findCheck(info, SLEEP_CHECK)
  if (!c) return '未知'
  return c.level === 'ok' ? '已关闭' : '未关闭'
}

export function nicState(info: DebugInfo | null): string {
  if (info === null) return '检测中'
  const c = findCheck(info, NIC_CHECK)
  if (!c) return '未知'
  if (c.level === 'ok') return '已关闭'
  return c.level === 'info' ? '无需处理' : '未关闭'
}

export function checkIsOk(info: DebugInfo | null, name: string): boolean {
  return findCheck(info, name)?.level === 'ok'
}

export function badgeText(level: string): string {
  if (level === 'ok') return '正常'
  if (level === 'warn') return '注意'
  if (level === 'error') return '异常'
  return '信息'
}

export function chips(info: DebugInfo): string[] {
  const ports = info.ports ?? []
  return [
    info.version,
    `${info.os} / ${info.arch}`,
    `本机 IP ${info.ip}`,
    `API ${info.api}`,
    'RAW ' + (ports.length ? ports.join(', ') : '无'),
  ]
}

export function copyText(info: DebugInfo): string {
  const lines = [
    `Velora服务端 ${info.version}`,
    `系统: ${info.os} / ${info.arch}`,
    `本机 IP: ${info.ip}  API: ${info.api}`,
    `程序目录: ${info.baseDir}`,
    '',
  ]
  for (const c of info.checks ?? []) lines.push(`[${String(c.level).toUpperCase()}] ${c.name}: ${c.detail}`)
  return lines.join('\n')
}

export type PowerTool = 'sleep' | 'nic'

interface ToolTexts {
  failed: string
  unreachable: string
  done: (a: PowerAnswer) => string
  toast: string
}

const TOOL_TEXTS: Record<PowerTool, ToolTexts> = {
  sleep: {
    failed: '关闭自动睡眠/休眠失败',
    unreachable: '关闭自动睡眠/休眠失败：无法连接本地服务',
    done: (a) => a.detail || '已关闭自动睡眠/休眠',
    toast: '已关闭自动睡眠/休眠',
  },
  nic: {
    failed: '关闭网卡电源管理失败',
    unreachable: '关闭网卡电源管理失败：无法连接本地服务',
    done: (a) => a.detail || `已关闭 ${typeof a.done === 'number' ? a.done : 0} 个网卡的电源管理`,
    toast: '已关闭网卡电源管理',
  },
}

export interface ToolOutcome {
  message: string
  ok: boolean
  openGuide: boolean
}

/** Runs one power tool and tells what to show; the caller re-runs the self-check. */
export async function runPowerTool(
  tool: PowerTool,
  call: () => Promise<PowerAnswer>,
  toast: (message: string, kind?: ToastKind) => void,
): Promise<ToolOutcome> {
  const t = TOOL_TEXTS[tool]
  let answer: PowerAnswer
  try {
    answer = await call()
  } catch (e) {
    // A node without the tool says so; it is not a lost connection, and the
    // manual guide is for the system the tool would have changed.
    if (e instanceof MissingRoute) {
      toast(MISSING_ROUTE, 'warn')
      return { message: MISSING_ROUTE, ok: false, openGuide: false }
    }
    toast(t.unreachable, 'err')
    return { message: t.unreachable, ok: false, openGuide: true }
  }
  if (!answer.ok) {
    const message = refusal(answer, t.failed)
    toast(message, 'err')
    return { message, ok: false, openGuide: true }
  }
  toast(t.toast, 'ok')
  return { message: t.done(answer), ok: true, openGuide: false }
}

/** Simple action routes: an error toast on failure; true when the node did it. */
export async function runAction(
  call: () => Promise<ActionAnswer>,
  failed: string,
  toast: (message: string, kind?: ToastKind) => void,
): Promise<boolean> {
  try {
    const answer = await call()
    if (answer.ok) return true
    toast(refusal(answer, failed), 'err')
  } catch (e) {
    toast(failureText(e, `${failed}：无法连接本地服务`), 'err')
  }
  return false
}
