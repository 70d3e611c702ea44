// The frame against a real node: the host page, the title bar, the pages of
// the "更多" menu and the status poll.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { openUI, screenshot, startNode, type Node, type UI } from './fixture'

let node: Node
let ui: UI

beforeAll(async () => {
  node = await startNode({
    sim: {
      defaultPrinter: '财务室 HP LaserJet',
      printers: [
        { name: '财务室 HP LaserJet', driver: 'HP Universal Printing PCL 6', port: 'USB001' },
        { name: '前台 Brother 标签机', driver: 'Brother QL-820NWB', port: 'IP_192.168.1.50' },
      ],
    },
  })
  ui = await openUI(node)
})

afterAll(async () => {
  await ui?.close()
  await node?.stop()
})

describe('frame', () => {
  it('serves the page with the API address injected and shows the printers', async () => {
    const { page } = ui
    await expect.poll(() => page.title()).toBe('Velora 2.0')
    expect(await page.evaluate(() => (window as unknown as { __VL_API__?: string }).__VL_API__)).toBe(
      `http://127.0.0.1:${node.port}`,
    )
    await page.getByText('财务室 HP LaserJet').first().waitFor()
    await page.getByText('共享打印机', { exact: true }).first().waitFor()
    await screenshot(page, 'printers')
    expect(ui.errors).toEqual([])
  })
})
