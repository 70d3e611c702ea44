import { describe, expect, it } from 'vitest'
import type { PrinterView, Status } from '../api/status'
import { clientText, diskTooltip, networkText, sharedText } from './titlebar'
import { diskLevel } from './disk'

const GB = 2 ** 30
function st(over: Partial<Status>, enabled: boolean[] = []): Status {
  return {
    version: '2.0.0', node: { name: '', location: '', ip: '', httpPort: 0 },
    printers: enabled.map((e) => ({ enabled: e }) as PrinterView), queueStats: {}, networkOk: true, networkType: 'ethernet',
    spoolerRunning: true, whitelistCnt: 0, clientCount: 0, rawPorts: [], ...over,
  }
}

describe('indicator texts', () => {
  it.each([
    [null, '正在检测网络'],
    [st({ networkType: 'ethernet' }), '网络正常（有线连接）'],
    [st({ networkType: 'wifi' }), '网络正常（无线连接）'],
    [st({ networkType: 'unknown' }), '网络正常（无线连接）'],
    [st({ networkOk: false }), '网络异常 / 断开'],
  ])('network %#', (s, want) => expect(networkText(s)).toBe(want))

  it.each([
    [st({}, []), '暂无共享打印机'],
    [st({}, [false, false]), '暂无共享 / 共 2 台'],
    [st({}, [true, false, true]), '已共享 2 台 / 共 3 台'],
  ])('shared %#', (s, want) => expect(sharedText(s)).toBe(want))

  it.each([
    [st({ clientCount: 0, whitelistCnt: 4 }), '暂无在线 / 共 4 台'],
    [st({ clientCount: 2, whitelistCnt: 4 }), '在线 2 台 / 共 4 台'],
  ])('clients %#', (s, want) => expect(clientText(s)).toBe(want))

  it('disk tooltip names the worst drive and its free size', () => {
    const info = (free: number) => ({ appDataSize: 0, dataSize: 0, logSize: 0, appDrive: 'C:', drives: [{ drive: 'C:', total: 100 * GB, free }] })
    expect(diskTooltip(diskLevel(info(1.5 * GB), null))).toBe('磁盘空间不足：C: 仅剩 1.5 GB')
    expect(diskTooltip(diskLevel(info(0.5 * GB), null))).toBe('磁盘空间严重不足：C: 仅剩 512 MB')
    expect(diskTooltip(diskLevel(info(50 * GB), null))).toBe('')
  })
})
