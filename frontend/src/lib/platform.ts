// Texts that name the print system the node drives. The status answer says
// which one it is ("windows", "cups", or "sim", the simulated Windows
// spooler the tests run on); a node that does not say is taken for Windows.
import type { Status } from '../api/status'

export interface PlatformTexts {
  /** The spooler panel's first line. */
  spoolerDown: string
  /** Tooltip of the button that opens the system's printer settings. */
  devicesTip: string
  queueTitle: string
  queueText: string
  repairWarn: string
  repairKeeps: string
  repairRunning: string
  repairDone: string
  /** Where the printer states of the status monitor come from. */
  monitorDesc: string
  autoStartDesc: string
}

const WINDOWS: PlatformTexts = {
  spoolerDown: 'Windows 打印服务（Print Spooler）当前未运行，共享打印和本地打印暂时无法处理。',
  devicesTip: '打开 Windows 原生“设备和打印机”界面',
  queueTitle: 'Windows 打印队列',
  queueText: '作业卡住或打印服务异常时，可清空全部 Windows 打印队列文件并重启 Print Spooler；不会删除Velora打印服务自己的历史和数据。',
  repairWarn:
    '将删除 Windows 打印队列中的所有未完成作业（所有打印机），并重启 Windows 打印服务（Print Spooler）。 正在打印的任务会被中断，使用共享打印机的客户端也会短暂中断。',
  repairKeeps: '本操作只清空 Windows 打印队列，不会删除Velora打印服务自己的作业历史和数据。',
  repairRunning: '正在清空 Windows 打印队列并重启打印服务…',
  repairDone: '已清空 Windows 打印队列并重启打印服务',
  monitorDesc: '默认关闭 · 开启后列表显示就绪/脱机/缺纸/卡纸等状态（由 Windows 打印队列提供，具体取决于驱动上报），关闭则只显示共享/未共享',
  autoStartDesc: '随 Windows 启动自动运行本服务',
}

const CUPS: PlatformTexts = {
  spoolerDown: 'CUPS 打印服务当前未运行，共享打印和本地打印暂时无法处理。',
  devicesTip: '打开 CUPS 打印服务的打印机管理页面',
  queueTitle: 'CUPS 打印队列',
  queueText: '作业卡住或打印服务异常时，可清空全部 CUPS 打印队列并重启 CUPS 打印服务；不会删除Velora打印服务自己的历史和数据。',
  repairWarn:
    '将删除 CUPS 打印队列中的所有未完成作业（所有打印机），并重启 CUPS 打印服务。 正在打印的任务会被中断，使用共享打印机的客户端也会短暂中断。',
  repairKeeps: '本操作只清空 CUPS 打印队列，不会删除Velora打印服务自己的作业历史和数据。',
  repairRunning: '正在清空 CUPS 打印队列并重启打印服务…',
  repairDone: '已清空 CUPS 打印队列并重启打印服务',
  monitorDesc: '默认关闭 · 开启后列表显示就绪/脱机/缺纸/卡纸等状态（由 CUPS 打印服务提供，具体取决于驱动上报），关闭则只显示共享/未共享',
  autoStartDesc: '随系统启动自动运行本服务',
}

export function platformTexts(status: Pick<Status, 'printSystem'> | null | undefined): PlatformTexts {
  return status?.printSystem === 'cups' ? CUPS : WINDOWS
}
